// The observers of a defaults object, by key. Internal to the defaults layer.
//
// notify() copies the key's observers under the table's lock and calls them after releasing it, so a
// handler may add or remove observers, or write, without deadlock. Each observer is shared: a call under
// way keeps it alive while its token is destroyed elsewhere.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/KeyValueObservation.h"

namespace platform::defaults::detail {

struct Observer {
    std::string key;
    ObservingOptions options;
    ObservationHandler handler;
    std::atomic<bool> active{true};

    // Calls the handler unless the observation has ended; a throwing handler is logged and skipped so
    // that neither the writer nor the other observers are cut short.
    void call(const std::optional<std::string>& value) const;
};

class ObserverTable {
public:
    std::shared_ptr<Observer> add(std::string key, ObservingOptions options, ObservationHandler handler);
    void remove(const std::shared_ptr<Observer>& observer);
    void notify(const std::string& key, const std::optional<std::string>& value) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::shared_ptr<Observer>>, std::less<>> byKey_;
};

}  // namespace platform::defaults::detail
