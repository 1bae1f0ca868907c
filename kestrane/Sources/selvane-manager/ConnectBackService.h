// The service end of the connect-back design: a listener on the service's mach service that accepts every
// peer meeting the installation's peer requirement (checked by the XPC layer before anything here runs),
// asks the client manager for the object to export on the connection, and serves the service protocol with
// it. Written once; each package binds it to its protocol tag and gives its own log lines through LogLines:
//   static void makingListener(const std::string& name), listenerMade(const std::string& name)
//                                                          around the listener's creation in the constructor
//   static void starting(const std::string& name), started(const std::string& name)   around resume()
//   static void notStarted(const std::string& name)        in place of started() when the listener could not
//                                                          bind (the XPC layer has logged why)
//   static void accepted()                                 the accept path's line
//
// Threading: the constructor and startListener() run on the caller's thread; accepts run on the listener's
// own thread. The service keeps no reference to the connections it accepts: each holds its exported object.
#pragma once

#include <memory>
#include <string>

#include "kestrane/Sources/selvane-manager/ConnectBackProtocols.h"

namespace selvane_manager {

template <class Tag, class LogLines>
class ConnectBackService : public platform::xpc::ListenerDelegate,
                           public std::enable_shared_from_this<ConnectBackService<Tag, LogLines>> {
public:
    ConnectBackService(std::shared_ptr<ClientManagerProtocol<Tag>> xpcClientManager, std::string machServiceName)
        : machServiceName_(std::move(machServiceName)) {
        LogLines::makingListener(machServiceName_);
        listener_ = platform::xpc::Listener::machService(machServiceName_);
        LogLines::listenerMade(machServiceName_);
        xpcClientManager_ = std::move(xpcClientManager);
    }

    void startListener() {
        listener_->setDelegate(this->shared_from_this());
        LogLines::starting(machServiceName_);
        listener_->resume();
        if (listener_->isValid()) {
            LogLines::started(machServiceName_);
        } else {
            LogLines::notStarted(machServiceName_);
        }
    }

    bool shouldAcceptNewConnection(platform::xpc::Listener&,
                                   const std::shared_ptr<platform::xpc::Connection>& connection) override {
        LogLines::accepted();
        std::shared_ptr<ServiceProtocol<Tag>> exported = xpcClientManager_->createClientProxy(connection);
        ServiceTable<Tag>::exportOn(*connection, std::move(exported));
        connection->resume();
        return true;
    }

    const std::string& machServiceName() const { return machServiceName_; }
    const std::shared_ptr<platform::xpc::Listener>& listener() const { return listener_; }

private:
    std::string machServiceName_;
    std::shared_ptr<platform::xpc::Listener> listener_;
    std::shared_ptr<ClientManagerProtocol<Tag>> xpcClientManager_;
};

}  // namespace selvane_manager
