// The error that a remote proxy's error handler receives: the NSError that NSXPC hands it, with the same
// domain and codes (NSXPCConnectionInterrupted, NSXPCConnectionInvalid).
#pragma once

#include <string_view>

#include "platform/foundation/NSError.h"

namespace platform::xpc {

inline constexpr std::string_view kErrorDomain = "NSCocoaErrorDomain";
inline constexpr long kConnectionInterrupted = 4097;
inline constexpr long kConnectionInvalid = 4099;

// `peer` names the other end for the description, e.g. "mach service \"com.x\"".
foundation::NSError interruptedError(std::string_view peer);
foundation::NSError invalidError(std::string_view peer);

}  // namespace platform::xpc
