/*
 * Gives the base provider its default callbacks, each of which completes or answers at once, and
 * plays the system's side of settings. That side is one record, shared through a shared pointer,
 * that holds under a mutex the last accepted settings and an optional refusal error. apply()
 * checks the refusal and stores the settings under a single lock, then posts its completion to the
 * global utility queue. appliedSettings() and refuseApplies() read and write the same record under
 * that lock.
 */
#include "platform/netext/NEFilterDataProvider.h"

#include <mutex>

#include "platform/dispatch/GlobalQueue.h"
#include "platform/log/Log.h"

namespace platform::netext {

struct NEFilterDataProvider::SystemSide {
    mutable std::mutex mutex;
    std::optional<NEFilterSettings> settings;
    std::optional<foundation::NSError> refusal;
};

NEFilterDataProvider::NEFilterDataProvider() : system_(std::make_shared<SystemSide>()) {}

NEFilterDataProvider::~NEFilterDataProvider() = default;

void NEFilterDataProvider::startFilter(ErrorCompletion completionHandler) {
    if (completionHandler) completionHandler(std::nullopt);
}

void NEFilterDataProvider::stopFilter(NEProviderStopReason, StopCompletion completionHandler) {
    if (completionHandler) completionHandler();
}

NEFilterNewFlowVerdict NEFilterDataProvider::handleNewFlow(const NEFilterFlow&) {
    // No inbound or outbound data is asked for, with zero peek bytes, so the flow is not shown to
    // the filter again.
    return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, false, 0);
}

NEFilterDataVerdict NEFilterDataProvider::handleOutboundData(const NEFilterFlow&, std::size_t,
                                                             std::span<const std::uint8_t>) {
    return NEFilterDataVerdict::allow();
}

void NEFilterDataProvider::apply(std::optional<NEFilterSettings> settings, ErrorCompletion completionHandler) {
    std::optional<foundation::NSError> error;
    {
        // The refusal is read and the settings are stored under one lock, so each apply is either
        // refused whole or accepted whole against a single refusal state.
        std::lock_guard lock(system_->mutex);
        error = system_->refusal;
        if (!error) {
            system_->settings = std::move(settings);
        }
    }
    // Even without a handler, the settings have already been stored or refused above; only the
    // answer is lost.
    if (!completionHandler) {
        log::nslog("netext: apply was called without a completion handler");
        return;
    }
    // The system answers later, from its own queue, never inside the call.
    dispatch::globalQueue(dispatch::QualityOfService::utility)
        .async([completionHandler = std::move(completionHandler), error = std::move(error)] {
            // The task captures only the moved handler and error, never the provider, so it can
            // still run after the provider is destroyed.
            completionHandler(error);
        });
}

std::optional<NEFilterSettings> NEFilterDataProvider::appliedSettings() const {
    std::lock_guard lock(system_->mutex);
    return system_->settings;
}

void NEFilterDataProvider::refuseApplies(std::optional<foundation::NSError> error) {
    std::lock_guard lock(system_->mutex);
    system_->refusal = std::move(error);
}

}  // namespace platform::netext
