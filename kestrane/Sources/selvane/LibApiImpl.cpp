// The command handler's shared state and its filtering and state commands: each changes the stored state
// (or the whitelist) under the handler's lock and, for activateNativeService, sends the new state.
#include "kestrane/Sources/selvane/LibApiImpl.h"

#include "kestrane/Sources/selvane/Preferences.h"
#include "kestrane/Sources/util/ApplicationPaths.h"
#include "kestrane/Sources/util/TextForms.h"
#include "kestrane/Sources/util/ToJson.h"
#include "platform/log/Log.h"

namespace selvane {

using kestrane_api::EventOnStateChange;
using kestrane_api::EventOnStateChangePayload;
using platform::log::nslog;

// Delegates with a default Timing: 30 s for the host to quit, polled every 500 ms, and reopened 3
// s after the copy.
LibApiImpl::LibApiImpl() : LibApiImpl(Timing{}) {}

LibApiImpl::LibApiImpl(Timing timing) : timing_(timing) {}

// Returns a copy taken under triggerMutex_, so the caller runs it outside that lock; an empty
// result means no callback was set.
kestrane_api::EventCallback LibApiImpl::triggerEventFn() const {
    std::lock_guard lock(triggerMutex_);
    return triggerEventFn_;
}

void LibApiImpl::setTriggerEventFn(kestrane_api::EventCallback fn) {
    std::lock_guard lock(triggerMutex_);
    triggerEventFn_ = std::move(fn);
}

// Returns a copy, so the background phase of an update can read the name without holding mutex_
// afterwards.
std::optional<std::string> LibApiImpl::ownerApplicationName() const {
    std::lock_guard lock(mutex_);
    return ownerApplicationName_;
}

void LibApiImpl::setOwnerApplicationName(const std::optional<std::string>& name) {
    std::lock_guard lock(mutex_);
    ownerApplicationName_ = isAcceptedOwnerApplicationName(name) ? name : std::nullopt;
}

void LibApiImpl::activateNativeService() {
    std::lock_guard lock(mutex_);
    nslog("Client called activate native service!");
    // ensureFolderExistsLocked returns true only when an owner name is set, which is what makes
    // the dereference below valid.
    if (!ensureFolderExistsLocked()) return;
    std::optional<std::string> store = kestrane::util::secureDataStorePath(*ownerApplicationName_);
    if (!store) {
        nslog("Activating the native service stopped: no Application Support folder");
        return;
    }
    storeState([&](EventOnStateChangePayload& state) { state.secureDataStorePath = *store; });
    // The event is the whole stored state after the change, not just the new path.
    std::string event = kestrane::util::toJson(Preferences::state());
    // This is sent while mutex_ is held, and triggerEventFn then takes triggerMutex_, which keeps
    // the declared lock order; when no callback is set, the event is dropped.
    if (kestrane_api::EventCallback trigger = triggerEventFn()) trigger(event);
}

void LibApiImpl::setBlockedCategories(const std::vector<std::string>& categories) {
    std::lock_guard lock(mutex_);
    nslog("Client called setBlockedCategories: " + kestrane::util::bracketed(categories) + "!");
    // Unlike activateNativeService, this only stores the state and sends no event; it also marks
    // the native service as available.
    storeState([&](EventOnStateChangePayload& state) {
        state.blockedCategories = categories;
        state.nativeServiceAvailable = true;
    });
}

void LibApiImpl::setWhitelistedDomains(const std::vector<std::string>& domains) {
    std::lock_guard lock(mutex_);
    nslog("Client called setWhitelistedDomains: " + kestrane::util::bracketed(domains) + "!");
    // Goes straight to Preferences rather than through storeState, so the stored state event is
    // neither touched nor sent.
    Preferences::setWhitelistedDomains(domains);
}

void LibApiImpl::startFiltering() {
    std::lock_guard lock(mutex_);
    nslog("Client called startFiltering!");
    storeState([](EventOnStateChangePayload& state) {
        state.isFiltering = true;
        state.nativeServiceAvailable = true;
    });
}

void LibApiImpl::stopFiltering() {
    std::lock_guard lock(mutex_);
    nslog("Client called stopFiltering!");
    storeState([](EventOnStateChangePayload& state) {
        state.isFiltering = false;
        state.nativeServiceAvailable = true;
    });
}

void LibApiImpl::storeState(const std::function<void(EventOnStateChangePayload&)>& change) {
    // Each change also stamps callbackName with the state-change event's name, inside the same
    // single updateState call.
    Preferences::updateState([&change](EventOnStateChange& state) {
        state.callbackName = std::string(EventOnStateChangePayload::eventName);
        change(state.payload);
    });
}

}  // namespace selvane
