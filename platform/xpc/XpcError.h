// The error that a remote proxy's error handler receives: stands in for the NSError that NSXPC hands it,
// with the same domain and codes (NSXPCConnectionInterrupted, NSXPCConnectionInvalid).
#pragma once

#include <string>
#include <string_view>

namespace platform::xpc {

inline constexpr std::string_view kErrorDomain = "NSCocoaErrorDomain";
inline constexpr long kConnectionInterrupted = 4097;
inline constexpr long kConnectionInvalid = 4099;

struct Error {
    std::string domain;
    long code = 0;
    std::string description;
};

// `peer` names the other end for the description, e.g. "mach service \"com.x\"".
Error interruptedError(std::string_view peer);
Error invalidError(std::string_view peer);

}  // namespace platform::xpc
