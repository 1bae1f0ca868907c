#include "draskel/Sources/halvek/LibApiImpl.h"

#include "draskel/Sources/halvek/Preferences.h"
#include "draskel/Sources/halvek/ScanOperation.h"
#include "draskel/Sources/util/ToJson.h"
#include "platform/log/Log.h"

namespace halvek {

using draskel_api::EventOnStateChange;

std::optional<std::string> LibApiImpl::ownerApplicationName() const {
    std::lock_guard guard(lock_);
    return ownerApplicationName_;
}

void LibApiImpl::setOwnerApplicationName(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    ownerApplicationName_ = std::move(name);
}

void LibApiImpl::initialize(const draskel_api::InitOptions& options, draskel_api::EventCallback) {
    std::lock_guard guard(lock_);
    platform::log::nslog("Client called initialize: " + options.description());
    ownerApplicationName_ = options.ownerApplicationName;
}

void LibApiImpl::activateNativeService() {
    std::lock_guard guard(lock_);
    platform::log::nslog("Client called activate native service!");
    Preferences::updateState(
        [](EventOnStateChange& stored) { stored = EventOnStateChange(stored.payload.isScanning, true); });
    // Sent here as well as by the state observer, so each client gets this state twice.
    std::string event = draskel::util::toJson(Preferences::state());
    if (triggerEventFn_) triggerEventFn_(event);
}

void LibApiImpl::startScanning() {
    std::lock_guard guard(lock_);
    platform::log::nslog("Client called startScanning!");
    storeScanning(true);
}

void LibApiImpl::stopScanning() {
    std::lock_guard guard(lock_);
    platform::log::nslog("Client called stopScanning!");
    storeScanning(false);
    // An update that a slow server holds, or a scan under way, ends now rather than after its deadline.
    stopRunningOperation("scanning was switched off");
}

void LibApiImpl::storeScanning(bool isScanning) {
    // Read first, as every state change does; nothing of it is kept.
    Preferences::updateState(
        [isScanning](EventOnStateChange& stored) { stored = EventOnStateChange(isScanning, true); });
}

}  // namespace halvek
