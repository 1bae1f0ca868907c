/*
 * Opens a connection to the daemon's mach service and installs handlers that clear the held
 * connection and report each failure. It then sends the connect-back listener's endpoint and keeps
 * the new connection. The constructor is private, so make() produces the shared_ptr that connect()
 * needs for weak_from_this and shared_from_this.
 */
#include "draskel/Sources/daemon-manager/DaemonClient.h"

#include "platform/log/Log.h"

namespace daemon_manager {

using platform::xpc::Connection;

std::shared_ptr<DaemonClient> DaemonClient::make(std::shared_ptr<DaemonXPCClientProtocol> exportedObject,
                                                 std::string machServiceName) {
    // Uses new rather than make_shared because the constructor is private.
    return std::shared_ptr<DaemonClient>(new DaemonClient(std::move(exportedObject), std::move(machServiceName)));
}

DaemonClient::DaemonClient(std::shared_ptr<DaemonXPCClientProtocol> exportedObject, std::string machServiceName)
    : ConnectBackClient(std::move(exportedObject), std::move(machServiceName), "Daemon connected back!") {}

void DaemonClient::reset() {
    // Waits while a connect() holds setupMutex_, so a handler's reset runs only before or after a
    // whole set-up.
    std::lock_guard setup(setupMutex_);
    setConnectionToDaemon(nullptr);
}

void DaemonClient::connect(RemoteErrorHandler remoteErrorHandler, CompletionHandler completionHandler) {
    platform::log::nslog("Attempting to connect to mach service name: " + machServiceName_);

    // The handlers hold the client weakly: a connection outliving its client must not keep it alive.
    std::weak_ptr<DaemonClient> weak = weak_from_this();
    // Resets only while the client still exists; a handler that outlives it does nothing.
    auto reset = [weak] {
        if (auto self = weak.lock()) self->reset();
    };
    // The empty check runs at each report, so a client may pass no remote error handler.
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
    // Invalidation goes to the completion handler, not the remote error handler, with the fixed
    // "Daemon not available" outcome.
    connection->setInvalidationHandler([reset, completionHandler] {
        reset();
        if (completionHandler) completionHandler(StartedConnectionInfo::withError("Daemon not available"));
    });
    connection->resume();
    // The typed proxy always offers the service interface: there is nothing to check.
    auto proxy = std::make_shared<selvane_manager::ServiceRemote<DaemonTag>>(
        connection->remoteObjectProxyWithErrorHandler([reset, reportRemoteError](const platform::foundation::NSError& error) {
            reset();
            platform::log::nslog("Error Handler");
            reportRemoteError(DaemonRemoteError(error));
        }));
    // Resuming a running listener changes nothing, so every connect may do it.
    connectBackListener_->setDelegate(shared_from_this());
    connectBackListener_->resume();
    // The reply keeps a copy of proxy alive until the daemon answers, then hands that same proxy
    // to the completion as the started service.
    proxy->connectBack(connectBackListener_->endpoint(), [completionHandler, proxy] {
        if (completionHandler) completionHandler(StartedConnectionInfo::withService(proxy));
    });
    // Stored last, after the handshake is sent; a reset waiting on setupMutex_ clears it only
    // after this line.
    setConnectionToDaemon(connection);
}

}  // namespace daemon_manager
