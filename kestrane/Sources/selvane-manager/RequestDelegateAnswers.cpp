/*
 * Turns the system's answers about an extension request into one call of the stored completion:
 * nothing for a completed request, an UnexpectedSelvaneRequestResultError for any other result,
 * and the system's error as it came. It also answers the replacement question by always replacing,
 * and writes the approval log line that both delegates share.
 */
#include "kestrane/Sources/selvane-manager/RequestDelegateAnswers.h"

#include "platform/log/Log.h"

namespace selvane_manager {

using platform::log::nslog;
using platform::sysext::Result;

std::string describe(const UnexpectedSelvaneRequestResultError& error) {
    switch (error.result) {
    case Result::completed:
        return "UnexpectedResult(completed)";
    case Result::willCompleteAfterReboot:
        return "UnexpectedResult(willCompleteAfterReboot)";
    }
    // Results outside the two named cases fall out of the switch and are shown by their numeric
    // value; a value of 5, for example, gives "UnexpectedResult(5)".
    return "UnexpectedResult(" + std::to_string(static_cast<long>(error.result)) + ")";
}

void RequestDelegateAnswers::request(platform::sysext::OSSystemExtensionRequest&, Result result) {
    if (result == Result::completed) {
        completionHandler(std::nullopt);
        return;
    }
    // Any result other than completed, willCompleteAfterReboot included, reaches the caller as an
    // error that carries the result, so describe() can log it.
    completionHandler(UnexpectedSelvaneRequestResultError{UnexpectedSelvaneRequestResultError::Case::UnexpectedResult,
                                                          result});
}

void RequestDelegateAnswers::request(platform::sysext::OSSystemExtensionRequest&,
                                     const platform::foundation::NSError& error) {
    // The error is passed on unchanged, as the NSError alternative of SelvaneRequestError.
    completionHandler(error);
}

platform::sysext::ReplacementAction RequestDelegateAnswers::request(
    platform::sysext::OSSystemExtensionRequest& request, const platform::sysext::OSSystemExtensionProperties& existing,
    const platform::sysext::OSSystemExtensionProperties& replacement) {
    // Versions are not compared: the one being activated always wins.
    nslog("Selvane request shows a different extension version than the one we are trying to work with!");
    nslog("Tarlo Pimsey: Replacing extension " + request.identifier() + " version " + existing.bundleShortVersion +
          " with version " + replacement.bundleShortVersion + ".");
    return platform::sysext::ReplacementAction::replace;
}

void RequestDelegateAnswers::logApprovalRequired(const platform::sysext::OSSystemExtensionRequest& request) {
    nslog("Selvane request requires user approval: " + request.description());
}

}  // namespace selvane_manager
