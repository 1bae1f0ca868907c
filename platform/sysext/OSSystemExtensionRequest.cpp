/*
 * Requests are made only through the two factories, which wrap the private constructor in a
 * shared_ptr. This makes shared_from_this, used by the manager whenever it posts delegate calls,
 * valid for every request. description gives the form used in log lines.
 */
#include "platform/sysext/OSSystemExtensionRequest.h"

namespace platform::sysext {

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::activationRequest(std::string identifier,
                                                                                      dispatch::SerialQueue queue) {
    // std::make_shared cannot reach the private constructor, hence new.
    return std::shared_ptr<OSSystemExtensionRequest>(
        new OSSystemExtensionRequest(Kind::activation, std::move(identifier), std::move(queue)));
}

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::deactivationRequest(std::string identifier,
                                                                                        dispatch::SerialQueue queue) {
    return std::shared_ptr<OSSystemExtensionRequest>(
        new OSSystemExtensionRequest(Kind::deactivation, std::move(identifier), std::move(queue)));
}

std::string OSSystemExtensionRequest::description() const {
    // For example: "<OSSystemExtensionRequest: activation of vx.test.x>".
    return std::string("<OSSystemExtensionRequest: ") + (kind_ == Kind::activation ? "activation" : "deactivation") +
           " of " + identifier_ + ">";
}

}  // namespace platform::sysext
