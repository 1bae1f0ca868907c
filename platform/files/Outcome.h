// A value, or why there is none: what the file layer's checks hand back, so that a caller can log the
// reason in one line. Plain value; use from one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace platform::files {

template <class T>
class Outcome {
public:
    Outcome(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
    static Outcome refused(std::string why) {
        Outcome o;
        o.why_ = std::move(why);
        return o;
    }
    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // Empty when there is a value.
    const std::string& why() const { return why_; }

private:
    Outcome() = default;
    std::optional<T> value_;
    std::string why_;
};

}  // namespace platform::files
