// What the clients of both services share: the mach service name, the anonymous connect-back listener whose
// endpoint they hand over, the object they serve on the connection that the service opens back, and the two
// connection slots. Each client (SelvaneClient, DaemonClient) adds its own connect().
//
// Threading: the slots may be read and written from any thread (a short lock). Accepts run on the
// connect-back listener's thread, after the XPC layer's peer check has passed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kestrane/Sources/selvane-manager/ConnectBackProtocols.h"
#include "platform/log/Log.h"

namespace selvane_manager {

template <class Tag>
class ConnectBackClient : public platform::xpc::ListenerDelegate {
public:
    const std::string& machServiceName() const { return machServiceName_; }
    platform::xpc::Endpoint endpoint() const { return connectBackListener_->endpoint(); }

    // The connect-back listener's delegate: serves the exported object on the service's connection and keeps
    // it (replacing an earlier one, which is not invalidated); always accepts.
    bool shouldAcceptNewConnection(platform::xpc::Listener&,
                                   const std::shared_ptr<platform::xpc::Connection>& connection) override {
        platform::log::nslog(connectedBackLine_);
        ClientTable<Tag>::exportOn(*connection, exportedObject_);
        // Held before it is resumed: the service's first call on it can be served before resume() returns, and
        // must find the client holding the connection it came on.
        setConnectionFromService(connection);
        connection->resume();
        return true;
    }

protected:
    ConnectBackClient(std::shared_ptr<ClientProtocol<Tag>> exportedObject, std::string machServiceName,
                      std::string connectedBackLine)
        : machServiceName_(std::move(machServiceName)),
          connectBackListener_(platform::xpc::Listener::anonymous()),
          exportedObject_(std::move(exportedObject)),
          connectedBackLine_(std::move(connectedBackLine)) {}

    std::shared_ptr<platform::xpc::Connection> connectionToService() const {
        std::lock_guard lock(mutex_);
        return connectionToService_;
    }
    void setConnectionToService(std::shared_ptr<platform::xpc::Connection> connection) {
        std::lock_guard lock(mutex_);
        connectionToService_ = std::move(connection);
    }
    std::shared_ptr<platform::xpc::Connection> connectionFromService() const {
        std::lock_guard lock(mutex_);
        return connectionFromService_;
    }
    void setConnectionFromService(std::shared_ptr<platform::xpc::Connection> connection) {
        std::lock_guard lock(mutex_);
        connectionFromService_ = std::move(connection);
    }

    const std::string machServiceName_;
    const std::shared_ptr<platform::xpc::Listener> connectBackListener_;
    const std::shared_ptr<ClientProtocol<Tag>> exportedObject_;

private:
    const std::string connectedBackLine_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::xpc::Connection> connectionToService_;
    std::shared_ptr<platform::xpc::Connection> connectionFromService_;
};

}  // namespace selvane_manager
