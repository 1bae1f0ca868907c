// A value, or why there is none: the one form in which a layer's call hands back either what it made or a
// reason a caller can log in one line (a record that could not be decoded, a file that was refused).
// Plain value; use from one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace platform::foundation {

template <class T>
class Outcome {
public:
    Outcome(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
    static Outcome failure(std::string why) {
        Outcome o;
        o.error_ = std::move(why);
        return o;
    }
    explicit operator bool() const { return value_.has_value(); }
    bool ok() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // Empty when there is a value.
    const std::string& error() const { return error_; }

private:
    Outcome() = default;
    std::optional<T> value_;
    std::string error_;
};

}  // namespace platform::foundation
