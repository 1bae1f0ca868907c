/*
 * Builds activation or deactivation requests for the stored extension identifier, each answering
 * on the main queue. Each request goes to the system extension manager after a log line and after
 * the caller's delegate is attached. Both public calls share submit(), and they differ only in the
 * log text and the kind of request.
 */
#include "kestrane/Sources/selvane-manager/Selvane.h"

#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"

namespace selvane_manager {

using platform::sysext::OSSystemExtensionRequest;

Selvane::Selvane(std::string extensionIdentifier)
    : Selvane(std::move(extensionIdentifier), platform::sysext::OSSystemExtensionManager::shared()) {}

Selvane::Selvane(std::string extensionIdentifier, platform::sysext::OSSystemExtensionManager& manager)
    : extensionIdentifier(std::move(extensionIdentifier)), manager_(manager) {}

void Selvane::activate(const std::shared_ptr<ActivationRequestDelegate>& delegate) {
    submit("Submitting activation request for extensionIdentifier: ",
           OSSystemExtensionRequest::activationRequest(extensionIdentifier, platform::dispatch::mainQueue()), delegate);
}

void Selvane::deactivate(const std::shared_ptr<DeactivationRequestDelegate>& delegate) {
    submit("Submitting deactivation request for extensionIdentifier: ",
           OSSystemExtensionRequest::deactivationRequest(extensionIdentifier, platform::dispatch::mainQueue()), delegate);
}

void Selvane::submit(const std::string& text, std::shared_ptr<OSSystemExtensionRequest> request,
                     const std::shared_ptr<platform::sysext::OSSystemExtensionRequestDelegate>& delegate) {
    platform::log::nslog(text + extensionIdentifier);
    // The delegate is attached before the request is submitted, so that none of the system's
    // answers to the request arrive without it.
    request->setDelegate(delegate);
    manager_.submitRequest(std::move(request));
}

}  // namespace selvane_manager
