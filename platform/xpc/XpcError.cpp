/*
 * Builds the two NSError values a remote proxy's error handler receives: the Cocoa error domain,
 * the interrupted or invalid code, and a description that names the peer.
 */
#include "platform/xpc/XpcError.h"

#include <string>

namespace platform::xpc {

foundation::NSError interruptedError(std::string_view peer) {
    return foundation::NSError{std::string(kErrorDomain), kConnectionInterrupted,
                 "The connection to " + std::string(peer) + " was interrupted."};
}

foundation::NSError invalidError(std::string_view peer) {
    return foundation::NSError{std::string(kErrorDomain), kConnectionInvalid,
                 "The connection to " + std::string(peer) + " was invalidated."};
}

}  // namespace platform::xpc
