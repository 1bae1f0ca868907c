// Stands in for the proxy that -[NSXPCConnection remoteObjectProxyWithErrorHandler:] returns: sends calls
// to the peer's exported object. A macOS build calls the protocol's methods on that proxy;
// ProtocolBinding.h gives C++ code the same shape through RemoteProxy.
//
// Threading contract: a value; copies send through the same connection with the same error handler, from
// any thread. The error handler runs on the connection's queue, once for each call made through this
// proxy that could not be sent or whose reply will never come; replies run on that queue too.
#pragma once

#include <memory>
#include <string>

#include "platform/xpc/Connection.h"

namespace platform::xpc {

class RemoteObjectProxy {
public:
    RemoteObjectProxy(std::shared_ptr<Connection> connection, ErrorHandler errorHandler)
        : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

    // `reply` empty: the selector takes no reply.
    void call(const std::string& selector, Arguments arguments, ReplyHandler reply = {}) const {
        connection_->send(selector, std::move(arguments), std::move(reply), errorHandler_);
    }

    const std::shared_ptr<Connection>& connection() const { return connection_; }

private:
    std::shared_ptr<Connection> connection_;
    ErrorHandler errorHandler_;
};

}  // namespace platform::xpc
