#include "platform/xpc/XpcError.h"

namespace platform::xpc {

Error interruptedError(std::string_view peer) {
    return Error{std::string(kErrorDomain), kConnectionInterrupted,
                 "The connection to " + std::string(peer) + " was interrupted."};
}

Error invalidError(std::string_view peer) {
    return Error{std::string(kErrorDomain), kConnectionInvalid,
                 "The connection to " + std::string(peer) + " was invalidated."};
}

}  // namespace platform::xpc
