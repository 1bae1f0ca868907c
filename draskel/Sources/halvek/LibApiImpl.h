// The daemon's command handler: what the hosts' process-scanning commands do. One instance per process,
// made by the client registry, which sets triggerEventFn to its broadcast before any client connects.
//
// Each client's messages arrive on that client's own XPC queue; one lock held for the whole of each
// operation keeps the operations from interleaving between clients, and each change of the stored state is
// one Preferences::updateState, which nothing else in the process interleaves with either.
// triggerEventFn is set once, before clients exist, and read without the lock; it runs where
// kestrane-api/EventCallback.h says.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "draskel/Sources/draskel-api/DraskelApiProtocol.h"

namespace halvek {

class LibApiImpl : public draskel_api::DraskelApiProtocol {
public:
    LibApiImpl() = default;

    const draskel_api::EventCallback& triggerEventFn() const { return triggerEventFn_; }
    void setTriggerEventFn(draskel_api::EventCallback fn) { triggerEventFn_ = std::move(fn); }
    std::optional<std::string> ownerApplicationName() const;
    void setOwnerApplicationName(std::optional<std::string> name);

    void initialize(const draskel_api::InitOptions& options, draskel_api::EventCallback callback) override;
    void activateNativeService() override;
    void startScanning() override;
    void stopScanning() override;

private:
    void storeScanning(bool isScanning);

    draskel_api::EventCallback triggerEventFn_;
    mutable std::mutex lock_;
    std::optional<std::string> ownerApplicationName_;
};

}  // namespace halvek
