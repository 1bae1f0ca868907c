// Stands in for key-value observation of one key of the user defaults (NSKeyValueObservation with the
// options .initial and .new).
//
// The handler runs synchronously on the thread that wrote the key, after the new value is stored and
// readable, with no lock of the defaults layer held; with `initial` it also runs once inside observe(), on
// the thread that called it. So handlers of one observation may run on several threads at once, and a
// handler may read or write the defaults (a write of the observed key notifies again, as KVO does).
//
// The token ends the observation when it is destroyed or invalidated, from any thread. A call already under
// way on another thread keeps the handler and what it captured alive until it returns; no call starts after
// invalidate() has returned. A macOS build would map the token to NSKeyValueObservation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::defaults {

struct ObservingOptions {
    bool initial = false;   // .initial: run the handler once at once with the current value
    bool newValue = false;  // .new: changes carry the new value
};

// KVO reports every change of a single value as a setting.
enum class ChangeKind { setting };

struct KeyValueChange {
    ChangeKind kind = ChangeKind::setting;
    // The value now stored; none when the key was removed or when `newValue` was not asked for.
    std::optional<std::string> newValue;
};

// Runs on the writing thread (or, for `initial`, on the thread calling observe()); see above.
using ObservationHandler = std::function<void(const KeyValueChange&)>;

namespace detail {
struct Observer;
class ObserverTable;
}  // namespace detail

class KeyValueObservation {
public:
    KeyValueObservation() = default;
    KeyValueObservation(KeyValueObservation&& other) noexcept = default;
    KeyValueObservation& operator=(KeyValueObservation&& other) noexcept;
    KeyValueObservation(const KeyValueObservation&) = delete;
    KeyValueObservation& operator=(const KeyValueObservation&) = delete;
    ~KeyValueObservation();

    void invalidate();
    bool isValid() const { return observer_ != nullptr; }

private:
    friend class UserDefaults;
    KeyValueObservation(std::shared_ptr<detail::Observer> observer, std::weak_ptr<detail::ObserverTable> table);

    std::shared_ptr<detail::Observer> observer_;
    std::weak_ptr<detail::ObserverTable> table_;
};

}  // namespace platform::defaults
