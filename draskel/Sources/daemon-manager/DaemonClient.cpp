#include "draskel/Sources/daemon-manager/DaemonClient.h"

#include "kestrane/Sources/selvane-manager/ConnectBackAccept.h"
#include "platform/log/Log.h"

namespace daemon_manager {

using platform::xpc::Connection;

std::shared_ptr<DaemonClient> DaemonClient::make(std::shared_ptr<DaemonXPCClientProtocol> exportedObject,
                                                 std::string machServiceName) {
    return std::shared_ptr<DaemonClient>(new DaemonClient(std::move(exportedObject), std::move(machServiceName)));
}

DaemonClient::DaemonClient(std::shared_ptr<DaemonXPCClientProtocol> exportedObject, std::string machServiceName)
    : machServiceName_(std::move(machServiceName)),
      connectBackListener_(platform::xpc::Listener::anonymous()),
      exportedObject_(std::move(exportedObject)) {}

std::shared_ptr<Connection> DaemonClient::connectionToDaemon() const {
    std::lock_guard lock(mutex_);
    return connectionToDaemon_;
}

void DaemonClient::setConnectionToDaemon(std::shared_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    connectionToDaemon_ = std::move(connection);
}

std::shared_ptr<Connection> DaemonClient::connectionFromDaemon() const {
    std::lock_guard lock(mutex_);
    return connectionFromDaemon_;
}

void DaemonClient::setConnectionFromDaemon(std::shared_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    connectionFromDaemon_ = std::move(connection);
}

void DaemonClient::reset() {
    std::lock_guard setup(setupMutex_);
    setConnectionToDaemon(nullptr);
}

void DaemonClient::connect(RemoteErrorHandler remoteErrorHandler, CompletionHandler completionHandler) {
    platform::log::nslog("Attempting to connect to mach service name: " + machServiceName_);

    // The handlers hold the client weakly: a connection outliving its client must not keep it alive.
    std::weak_ptr<DaemonClient> weak = weak_from_this();
    auto reset = [weak] {
        if (auto self = weak.lock()) self->reset();
    };
    auto reportRemoteError = [remoteErrorHandler](const DaemonRemoteError& error) {
        if (remoteErrorHandler) remoteErrorHandler(error);
    };

    std::lock_guard setup(setupMutex_);
    std::shared_ptr<Connection> connection = Connection::toMachService(machServiceName_);
    selvane_manager::ServiceTable<DaemonTag>::useAsRemote(*connection);
    connection->setInterruptionHandler([reset, reportRemoteError] {
        reset();
        platform::log::nslog("Interruption Handler");
        reportRemoteError(DaemonRemoteError(ConnectionFailureError::DaemonCrashed));
    });
    connection->setInvalidationHandler([reset, completionHandler] {
        reset();
        if (completionHandler) completionHandler(StartedConnectionInfo::withError("Daemon not available"));
    });
    connection->resume();
    // The typed proxy always offers the service interface: there is nothing to check.
    auto proxy = std::make_shared<selvane_manager::ServiceRemote<DaemonTag>>(
        connection->remoteObjectProxyWithErrorHandler([reset, reportRemoteError](const platform::xpc::Error& error) {
            reset();
            platform::log::nslog("Error Handler");
            reportRemoteError(DaemonRemoteError(error));
        }));
    // Resuming a running listener changes nothing, so every connect may do it.
    connectBackListener_->setDelegate(shared_from_this());
    connectBackListener_->resume();
    proxy->connectBack(connectBackListener_->endpoint(), [completionHandler, proxy] {
        if (completionHandler) completionHandler(StartedConnectionInfo::withService(proxy));
    });
    setConnectionToDaemon(connection);
}

bool DaemonClient::shouldAcceptNewConnection(platform::xpc::Listener&, const std::shared_ptr<Connection>& connection) {
    return selvane_manager::acceptConnectionBack<DaemonTag>(
        "Daemon connected back!", exportedObject_, connection,
        [this](std::shared_ptr<Connection> c) { setConnectionFromDaemon(std::move(c)); });
}

}  // namespace daemon_manager
