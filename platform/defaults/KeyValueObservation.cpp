/*
 * A KeyValueObservation handle holds a shared Observer and a weak reference to the ObserverTable
 * that lists it by key. Ending the handle, by destruction, move assignment or invalidate, clears
 * the observer's active flag and removes it from the table. notify copies a key's observers under
 * the table's mutex, then calls each one outside it. Observer::call checks the flag and catches
 * whatever the handler throws.
 */
#include "platform/defaults/KeyValueObservation.h"

#include <algorithm>
#include <exception>

#include "platform/defaults/ObserverTable.h"
#include "platform/log/Log.h"

namespace platform::defaults {

KeyValueObservation::KeyValueObservation(std::shared_ptr<detail::Observer> observer,
                                         std::weak_ptr<detail::ObserverTable> table)
    : observer_(std::move(observer)), table_(std::move(table)) {}

// The current observation is ended before taking over the other's, so the replaced observer stops;
// the moved-from pointers leave the other empty.
KeyValueObservation& KeyValueObservation::operator=(KeyValueObservation&& other) noexcept {
    if (this != &other) {
        invalidate();
        observer_ = std::move(other.observer_);
        table_ = std::move(other.table_);
    }
    return *this;
}

KeyValueObservation::~KeyValueObservation() { invalidate(); }

// With no observer this does nothing, so a second call, or the destructor after a move, has no
// effect.
void KeyValueObservation::invalidate() {
    if (!observer_) return;
    // The flag stops calls that already copied the observer; removal stops the later ones from seeing it.
    observer_->active.store(false);
    // When the table is already gone, the lock gives null and only the flag stops the observer.
    if (auto table = table_.lock()) table->remove(observer_);
    observer_.reset();
    table_.reset();
}

namespace detail {

void Observer::call(const std::optional<std::string>& value) const {
    if (!active.load()) return;
    KeyValueChange change;
    // The new value is passed only when the options ask for it; otherwise the change carries none.
    if (options.newValue) change.newValue = value;
    // Exceptions are logged here, so one failing handler does not stop notify from reaching the
    // remaining observers.
    try {
        handler(change);
    } catch (const std::exception& e) {
        log::nslog("An observer of the defaults key " + key + " failed: " + e.what());
    } catch (...) {
        log::nslog("An observer of the defaults key " + key + " failed");
    }
}

std::shared_ptr<Observer> ObserverTable::add(std::string key, ObservingOptions options,
                                             ObservationHandler handler) {
    auto observer = std::make_shared<Observer>();
    observer->key = std::move(key);
    observer->options = options;
    observer->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    byKey_[observer->key].push_back(observer);
    return observer;
}

void ObserverTable::remove(const std::shared_ptr<Observer>& observer) {
    std::lock_guard lock(mutex_);
    auto it = byKey_.find(observer->key);
    if (it == byKey_.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), observer), list.end());
    // An emptied list is dropped, so byKey_ holds only keys that still have observers.
    if (list.empty()) byKey_.erase(it);
}

void ObserverTable::notify(const std::string& key, const std::optional<std::string>& value) const {
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mutex_);
        auto it = byKey_.find(key);
        if (it == byKey_.end()) return;
        // Copying the list lets handlers run without the table's lock held, so a handler may add
        // or remove observers.
        targets = it->second;
    }
    for (const auto& observer : targets) observer->call(value);
}

}  // namespace detail
}  // namespace platform::defaults
