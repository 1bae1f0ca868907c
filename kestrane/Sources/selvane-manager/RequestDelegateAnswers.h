// What both extension request delegates answer the system alike: the end of a request (completed, another
// result, or an error) and the replacement question. Each delegate adds its own answer to the approval call.
//
// Threading: the system calls these on the request's queue (the main queue); the completion runs there.
#pragma once

#include <functional>
#include <optional>

#include "kestrane/Sources/selvane-manager/UnexpectedSelvaneRequestResultError.h"
#include "platform/sysext/OSSystemExtensionRequest.h"

namespace selvane_manager {

class RequestDelegateAnswers : public platform::sysext::OSSystemExtensionRequestDelegate {
public:
    // Runs on the request's queue, once the request has ended: no error when it completed.
    using CompletionHandler = std::function<void(std::optional<SelvaneRequestError>)>;

    explicit RequestDelegateAnswers(CompletionHandler completionHandler)
        : completionHandler(std::move(completionHandler)) {}

    void request(platform::sysext::OSSystemExtensionRequest& request, platform::sysext::Result result) override;
    void request(platform::sysext::OSSystemExtensionRequest& request, const platform::foundation::NSError& error) override;
    platform::sysext::ReplacementAction request(platform::sysext::OSSystemExtensionRequest& request,
                                                const platform::sysext::OSSystemExtensionProperties& existing,
                                                const platform::sysext::OSSystemExtensionProperties& replacement) override;

    const CompletionHandler completionHandler;

protected:
    // Logs the approval line that both delegates log.
    static void logApprovalRequired(const platform::sysext::OSSystemExtensionRequest& request);
};

}  // namespace selvane_manager
