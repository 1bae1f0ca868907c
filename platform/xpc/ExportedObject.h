// An object served to the peer by selector: stands in for NSXPCConnection.exportedObject, to which NSXPC
// delivers each incoming invocation. ProtocolBinding.h builds one from a C++ abstract class.
#pragma once

#include <functional>
#include <string>

#include "platform/xpc/Arguments.h"

namespace platform::xpc {

// Sends the reply to one call. Callable from any thread, at once or later; only the first call sends.
using ReplyFunction = std::function<void(Arguments)>;

class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    // Runs on the connection's queue, one call at a time. The selector and the arguments have been checked
    // against the connection's exported interface; `reply` is empty when the selector takes no reply.
    virtual void handleCall(const std::string& selector, Arguments arguments, ReplyFunction reply) = 0;
};

}  // namespace platform::xpc
