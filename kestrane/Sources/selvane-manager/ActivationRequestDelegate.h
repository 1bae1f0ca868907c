// Answers the system's calls about an activation request of the content-filter extension and reports its
// end. The system calls it on the request's queue (the main queue); both handlers run there.
#pragma once

#include <functional>

#include "kestrane/Sources/selvane-manager/RequestDelegateAnswers.h"

namespace selvane_manager {

class ActivationRequestDelegate : public RequestDelegateAnswers {
public:
    ActivationRequestDelegate(std::function<void()> requireUserApprovalHandler, CompletionHandler completionHandler)
        : RequestDelegateAnswers(std::move(completionHandler)),
          requireUserApprovalHandler(std::move(requireUserApprovalHandler)) {}

    using RequestDelegateAnswers::request;
    // The request goes on; its end arrives later.
    void requestNeedsUserApproval(platform::sysext::OSSystemExtensionRequest& request) override {
        logApprovalRequired(request);
        requireUserApprovalHandler();
    }

    const std::function<void()> requireUserApprovalHandler;
};

}  // namespace selvane_manager
