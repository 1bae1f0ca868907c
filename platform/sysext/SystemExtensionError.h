// Stands in for the NSError that the SystemExtensions framework hands a request's delegate
// (OSSystemExtensionErrorDomain with its OSSystemExtensionErrorCode values). A plain value, safe to copy to
// and read on any thread. `description` is what a person reads (localizedDescription on macOS).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::sysext {

inline constexpr std::string_view kErrorDomain = "OSSystemExtensionErrorDomain";

// The codes of OSSystemExtensionErrorCode that this layer reports.
enum ErrorCode : std::int64_t {
    kUnknown = 1,
    kExtensionNotFound = 4,
    kValidationFailed = 9,
    kRequestCanceled = 11,
};

struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    bool operator==(const Error&) const = default;
};

inline Error makeError(ErrorCode code, std::string description) {
    return Error{std::string(kErrorDomain), code, std::move(description)};
}

}  // namespace platform::sysext
