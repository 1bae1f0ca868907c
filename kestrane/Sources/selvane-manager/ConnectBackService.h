// The service end of the connect-back design: a listener on the service's mach service that accepts every
// peer meeting the installation's peer requirement (checked by the XPC layer before anything here runs),
// asks the client manager for the object to export on the connection, and serves the service protocol with
// it. Written once; each package gives its own log lines through Traits:
//   Traits::Tag                                            the package's protocol tag
//   static void constructed(const std::string& name, bool afterListenerMade)   lines of the constructor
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

template <class Traits>
class ConnectBackService : public platform::xpc::ListenerDelegate,
                           public std::enable_shared_from_this<ConnectBackService<Traits>> {
public:
    using Tag = typename Traits::Tag;

    ConnectBackService(std::shared_ptr<ClientManagerProtocol<Tag>> xpcClientManager, std::string machServiceName)
        : machServiceName_(std::move(machServiceName)) {
        Traits::constructed(machServiceName_, false);
        listener_ = platform::xpc::Listener::machService(machServiceName_);
        Traits::constructed(machServiceName_, true);
        xpcClientManager_ = std::move(xpcClientManager);
    }

    void startListener() {
        listener_->setDelegate(this->shared_from_this());
        Traits::starting(machServiceName_);
        listener_->resume();
        if (listener_->isValid()) {
            Traits::started(machServiceName_);
        } else {
            Traits::notStarted(machServiceName_);
        }
    }

    bool shouldAcceptNewConnection(platform::xpc::Listener&,
                                   const std::shared_ptr<platform::xpc::Connection>& connection) override {
        Traits::accepted();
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
