// Stands in for NSUserDefaults: the process's standard defaults, texts by key, and key-value observation
// of one key (see KeyValueObservation.h).
//
// Threading: every member is safe to call from any number of threads at once without outside locking.
// Each read and each write is atomic: a reader sees a value whole, from before or after a write, and a
// value is readable once its write has returned. Observation handlers run synchronously on the writing
// thread, after the value is stored, written through to the file and readable, with no lock of this layer
// held; with the option `initial` the first call runs inside observe() on the calling thread.
//
// Storage: one JSON file per domain in the settings folder, replaced atomically on every write, so a crash
// leaves the previous or the new contents. A domain belongs to one process: the file is read once, at
// construction, and not watched for other writers. A write that fails (a full disk, a folder that cannot be
// written) is logged, the value stays readable in memory, and the file is written again on the global
// utility queue after 1 s, then after twice the wait before (at most a minute), each failure logged, until
// a write lands, which is logged too: freeing the space stores the values without another write.
// synchronize() also writes what is missing and reports whether everything is on disk. Nothing here ends
// the process.
//
// A macOS build maps standard() to NSUserDefaults.standardUserDefaults, string/set/removeObject/
// synchronize to the methods of those names, and observe() to NSObject.observe(_:options:changeHandler:).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/KeyValueObservation.h"

namespace platform::defaults {

class UserDefaults {
public:
    // The process's defaults: domain processDomain(), in the installation's settings folder. Made on first
    // use and never destroyed, so threads still writing while the process exits stay safe.
    static UserDefaults& standard();

    // Defaults of `domain` kept in `folder` (created on the first write when missing). A domain that cannot
    // name a file there is logged and kept in memory only.
    UserDefaults(std::string domain, std::string folder);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& domain() const;
    // The domain's file; empty when the values stay in memory only.
    const std::string& filePath() const;

    std::optional<std::string> string(std::string_view key) const;
    // The same value without a copy: one immutable text, the same object until the key is written again
    // (each write makes a new one, also of an equal text), so a reader can tell at once that a long value has
    // not changed. Null when the key holds nothing.
    std::shared_ptr<const std::string> sharedString(std::string_view key) const;
    // Stores and notifies the key's observers, also when the value is unchanged. A key or value that is not
    // UTF-8 is logged and ignored.
    void set(std::string_view value, std::string_view key);
    // Removes and notifies; removing a key that holds nothing changes nothing and notifies no one.
    void removeObject(std::string_view key);
    // True when every value written so far is on disk; writes what is missing first. Always false for
    // values kept in memory only.
    bool synchronize();
    std::map<std::string, std::string> dictionaryRepresentation() const;

    // Observes one key until the token is destroyed or invalidated. An empty handler is logged and gives an
    // invalid token.
    [[nodiscard]] KeyValueObservation observe(std::string key, ObservingOptions options, ObservationHandler handler);

private:
    struct Store;
    void write(std::string_view key, std::optional<std::string_view> value);

    std::shared_ptr<Store> store_;  // shared with a pending retry, which holds it weakly
    std::shared_ptr<detail::ObserverTable> observers_;
};

}  // namespace platform::defaults
