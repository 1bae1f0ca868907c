// The error that an extension request's completion receives when the system finished the request with a
// result other than "completed" (such as "will complete after a restart").
#pragma once

#include <string>
#include <variant>

#include "platform/sysext/OSSystemExtensionRequest.h"

namespace selvane_manager {

struct UnexpectedSelvaneRequestResultError {
    enum class Case { UnexpectedResult };
    Case value = Case::UnexpectedResult;
    platform::sysext::Result result = platform::sysext::Result::completed;
};

// What an activation or deactivation request's completion receives: the system's error unchanged, or a
// result that was not "completed".
using SelvaneRequestError = std::variant<platform::foundation::NSError, UnexpectedSelvaneRequestResultError>;

// The error's text form for log lines, as Swift describes an enumeration case with its payload.
std::string describe(const UnexpectedSelvaneRequestResultError& error);

}  // namespace selvane_manager
