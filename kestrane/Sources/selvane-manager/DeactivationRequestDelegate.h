// Answers the system's calls about a deactivation request of the content-filter extension and reports its
// end, on the request's queue (the main queue). It has no approval handler: an approval call is only logged.
#pragma once

#include "kestrane/Sources/selvane-manager/RequestDelegateAnswers.h"

namespace selvane_manager {

class DeactivationRequestDelegate : public RequestDelegateAnswers {
public:
    explicit DeactivationRequestDelegate(CompletionHandler completionHandler)
        : RequestDelegateAnswers(std::move(completionHandler)) {}

    using RequestDelegateAnswers::request;
    void requestNeedsUserApproval(platform::sysext::OSSystemExtensionRequest& request) override {
        logApprovalRequired(request);
    }
};

}  // namespace selvane_manager
