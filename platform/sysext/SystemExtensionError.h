// The NSError that the SystemExtensions framework hands a request's delegate: OSSystemExtensionErrorDomain
// with its OSSystemExtensionErrorCode values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/NSError.h"

namespace platform::sysext {

inline constexpr std::string_view kErrorDomain = "OSSystemExtensionErrorDomain";

// The codes of OSSystemExtensionErrorCode that this layer reports.
enum ErrorCode : std::int64_t {
    kUnknown = 1,
    kExtensionNotFound = 4,
    kValidationFailed = 9,
    kRequestCanceled = 11,
};

inline foundation::NSError makeError(ErrorCode code, std::string description) {
    return foundation::NSError{std::string(kErrorDomain), code, std::move(description)};
}

}  // namespace platform::sysext
