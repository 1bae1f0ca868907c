// Activates or deactivates the content-filter extension through the system. Used by the launcher; the
// extension itself and the host libraries never call it.
//
// Threading: call from any thread; the request is submitted at once and the delegate hears from the system
// on the main queue. The caller keeps the delegate alive until the request has ended (the system holds it
// weakly).
#pragma once

#include <memory>
#include <string>

#include "kestrane/Sources/selvane-manager/ActivationRequestDelegate.h"
#include "kestrane/Sources/selvane-manager/DeactivationRequestDelegate.h"
#include "platform/sysext/OSSystemExtensionManager.h"

namespace selvane_manager {

class Selvane {
public:
    explicit Selvane(std::string extensionIdentifier);
    // With the system's side of another application bundle, for tests.
    Selvane(std::string extensionIdentifier, platform::sysext::OSSystemExtensionManager& manager);
    virtual ~Selvane() = default;

    virtual void activate(const std::shared_ptr<ActivationRequestDelegate>& delegate);
    virtual void deactivate(const std::shared_ptr<DeactivationRequestDelegate>& delegate);

    const std::string extensionIdentifier;

private:
    void submit(const std::string& text, std::shared_ptr<platform::sysext::OSSystemExtensionRequest> request,
                const std::shared_ptr<platform::sysext::OSSystemExtensionRequestDelegate>& delegate);

    platform::sysext::OSSystemExtensionManager& manager_;
};

}  // namespace selvane_manager
