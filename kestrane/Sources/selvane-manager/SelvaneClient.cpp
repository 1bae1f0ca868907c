/*
 * Opens, reuses and resets the client's connection to the extension. connect() answers at once
 * with a proxy when a connection is still stored. Otherwise it opens a new connection, starts the
 * connect-back listener the first time, sends the listener's endpoint with connectBack, and stores
 * the connection; the completion gets the proxy once the extension replies. Interruption,
 * invalidation and proxy errors each empty the stored connection before calling the caller's
 * handler.
 */
#include "kestrane/Sources/selvane-manager/SelvaneClient.h"

#include "platform/log/Log.h"

namespace selvane_manager {

using platform::xpc::Connection;

std::shared_ptr<SelvaneClient> SelvaneClient::make(std::shared_ptr<SelvaneXPCClientProtocol> exportedObject,
                                                   std::string machServiceName) {
    // new is used because the constructor is private; a shared_ptr owner is needed for
    // weak_from_this() and shared_from_this() in connect().
    return std::shared_ptr<SelvaneClient>(new SelvaneClient(std::move(exportedObject), std::move(machServiceName)));
}

SelvaneClient::SelvaneClient(std::shared_ptr<SelvaneXPCClientProtocol> exportedObject, std::string machServiceName)
    : ConnectBackClient(std::move(exportedObject), std::move(machServiceName), "Extension connected back!") {}

// Empties whatever connection is stored when it runs, a newer one included; nothing is invalidated.
void SelvaneClient::reset() {
    queue_.sync([this] { setConnectionToExtension(nullptr); });
}

void SelvaneClient::connect(RemoteErrorHandler remoteErrorHandler, CompletionHandler completionHandler) {
    // The handlers hold the client weakly: a connection outliving its client must not keep it alive.
    std::weak_ptr<SelvaneClient> weak = weak_from_this();
    // The reset comes before the caller's handler, so a connect() made from inside that handler
    // opens a new connection instead of reusing the failed one.
    auto resetThen = [weak](auto&& callOut) {
        if (auto self = weak.lock()) self->reset();
        callOut();
    };
    auto proxyErrorHandler = [resetThen, remoteErrorHandler](const platform::foundation::NSError& error) {
        resetThen([&] { remoteErrorHandler(SelvaneRemoteError(error)); });
    };

    queue_.sync([&] {
        if (auto open = connectionToExtension()) {
            auto proxy = std::make_shared<ServiceRemote<SelvaneTag>>(open->remoteObjectProxyWithErrorHandler(proxyErrorHandler));
            completionHandler(SelvaneStartedConnectionInfo::withService(proxy));
            return;
        }
        std::shared_ptr<Connection> connection = Connection::toMachService(machServiceName_);
        ServiceTable<SelvaneTag>::useAsRemote(*connection);
        connection->setInterruptionHandler([resetThen, remoteErrorHandler] {
            resetThen([&] { remoteErrorHandler(SelvaneRemoteError(ConnectionFailureError::ExtensionCrashed)); });
        });
        connection->setInvalidationHandler([resetThen, completionHandler] {
            resetThen([&] { completionHandler(SelvaneStartedConnectionInfo::withError("Extension not available")); });
        });
        connection->resume();
        // The typed proxy always offers the service interface, so "Invalid XPC interface" cannot arise here.
        auto proxy = std::make_shared<ServiceRemote<SelvaneTag>>(connection->remoteObjectProxyWithErrorHandler(proxyErrorHandler));
        // The listener is started only for the first new connection; later attempts reuse the same
        // listener and hand over its endpoint.
        if (!isListenerStarted_) {
            connectBackListener_->setDelegate(shared_from_this());
            connectBackListener_->resume();
            isListenerStarted_ = true;
        }
        proxy->connectBack(connectBackListener_->endpoint(), [completionHandler, proxy] {
            completionHandler(SelvaneStartedConnectionInfo::withService(proxy));
        });
        // The connection is stored only after set-up, so later connect() calls reuse it until a
        // handler resets it.
        setConnectionToExtension(connection);
    });
}

}  // namespace selvane_manager
