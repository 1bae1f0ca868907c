// The object that a service exports on each accepted connection: it serves the service protocol, holds the
// connection back to its client, and hands commands to the registry's one command stub. One design for both
// services (ClientRegistryTraits.h).
//
// Threading: its calls arrive on the accepted connection's queue, one at a time, and run synchronously
// there before the reply. The connect-back fields are written there and read by broadcasts on the
// registry's queue, under a short lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "kestrane/Sources/selvane-manager/ConnectBackProtocols.h"
#include "platform/log/Log.h"

namespace selvane {

template <class Traits>
class ClientBroker;

namespace detail {
std::string newUuidText();
}  // namespace detail

template <class Traits>
class ClientProxy : public selvane_manager::ServiceProtocol<typename Traits::Tag>,
                    public std::enable_shared_from_this<ClientProxy<Traits>> {
public:
    using Tag = typename Traits::Tag;
    using ClientRemote = selvane_manager::ClientRemote<Tag>;

    ClientProxy(std::shared_ptr<ClientBroker<Traits>> clientBroker,
                std::shared_ptr<platform::xpc::Connection> connectionFromClient)
        : clientBroker_(std::move(clientBroker)),
          uuid_(detail::newUuidText()),
          connectionFromClient_(std::move(connectionFromClient)) {}

    const std::string& uuid() const { return uuid_; }
    std::shared_ptr<platform::xpc::Connection> connectionToClient() const {
        std::lock_guard lock(mutex_);
        return connectionToClient_;
    }
    void setConnectionToClient(std::shared_ptr<platform::xpc::Connection> c) {
        std::lock_guard lock(mutex_);
        connectionToClient_ = std::move(c);
    }
    // Whether the connection is the current connection back (an earlier one may still report its end).
    bool isConnectionToClient(const std::weak_ptr<platform::xpc::Connection>& c) const {
        auto connection = c.lock();
        std::lock_guard lock(mutex_);
        return connection && connection == connectionToClient_;
    }
    std::shared_ptr<ClientRemote> clientProxy() const {
        std::lock_guard lock(mutex_);
        return clientProxy_;
    }
    void setClientProxy(std::shared_ptr<ClientRemote> p) {
        std::lock_guard lock(mutex_);
        clientProxy_ = std::move(p);
    }
    const std::shared_ptr<platform::xpc::Connection>& connectionFromClient() const { return connectionFromClient_; }

    void uuid(std::function<void(std::string)> reply) override { reply(uuid_); }

    void connectBack(platform::xpc::Endpoint endpoint, std::function<void()> reply) override {
        platform::log::nslog("Connect back to endpoint provided by client");
        auto connection = platform::xpc::Connection::toEndpoint(endpoint);
        // An earlier connection back is ended quietly: left open it would live on with nobody holding it (a
        // thread and a descriptor on both sides), and its end would report this live client as gone. It is
        // ended only once the new proxy is in place, so an event broadcast meanwhile still reaches the client.
        auto earlier = exchangeConnectionToClient(connection);
        if (earlier) {
            earlier->setInterruptionHandler(nullptr);
            earlier->setInvalidationHandler(nullptr);
        }
        selvane_manager::ClientTable<Tag>::useAsRemote(*connection);
        std::weak_ptr<ClientProxy> weak = this->weak_from_this();
        // Only the current connection back speaks for the client; an earlier one's end may already be queued.
        std::weak_ptr<platform::xpc::Connection> weakConnection = connection;
        connection->setInterruptionHandler([weak, weakConnection] {
            platform::log::nslog(
                "Connection to client interrupted. Client may have crashed or exited. connection used to work but "
                "suddenly terminated");
            if (auto self = weak.lock(); self && self->isConnectionToClient(weakConnection))
                self->clientBroker_->notifyClientGone(self);
        });
        connection->setInvalidationHandler([weak, weakConnection] {
            platform::log::nslog("No one is listening. Is the client running? connection cannot be established");
            platform::log::nslog("It must be that the client crashed or exited before we got the change to connect back!");
            if (auto self = weak.lock(); self && self->isConnectionToClient(weakConnection))
                self->clientBroker_->notifyClientGone(self);
        });
        connection->resume();
        // This error handler serves every later message through the proxy: a failed event is only logged.
        auto proxy = std::make_shared<ClientRemote>(connection->remoteObjectProxyWithErrorHandler(
            [](const platform::xpc::Error& error) {
                platform::log::nslog("Ignoring Remote Object on Test Connection: " + selvane_manager::describe(error));
            }));
        setClientProxy(proxy);
        if (earlier) earlier->invalidate();
        proxy->hello([] { platform::log::nslog("Confirmed client is present!"); });
        reply();
    }

    void initialize(std::string optionsJson, std::function<void()> reply) override {
        std::weak_ptr<ClientProxy> weak = this->weak_from_this();
        clientBroker_->libImpl()->initialize(optionsJson, [weak](const std::string& eventJson) {
            if (auto self = weak.lock()) self->forwardEvent(eventJson);
        });
        reply();
    }

    void executeCommands(std::string commandsJson, std::function<void()> reply) override {
        clientBroker_->libImpl()->executeCommands(commandsJson);
        reply();
    }

    // The client's own connection has ended (on that connection's queue): the client is gone, so its
    // connection back is ended too, quietly, since its end would only repeat that, and the registry forgets
    // it.
    void connectionFromClientEnded() {
        if (auto back = exchangeConnectionToClient(nullptr)) {
            back->setInterruptionHandler(nullptr);
            back->setInvalidationHandler(nullptr);
            back->invalidate();
        }
        clientBroker_->notifyClientGone(this->shared_from_this());
    }

    // The event forwarder handed to the stub with every initialisation: to this one client.
    void forwardEvent(const std::string& eventJson) {
        auto proxy = clientProxy();
        if (!proxy) {
            platform::log::nslog("Seems client proxy no longer exists for client: " + uuid_ + "!");
            return;
        }
        proxy->triggerEvent(eventJson, [] { platform::log::nslog("Client triggered the event"); });
    }

private:
    std::shared_ptr<platform::xpc::Connection> exchangeConnectionToClient(
        std::shared_ptr<platform::xpc::Connection> c) {
        std::lock_guard lock(mutex_);
        std::swap(connectionToClient_, c);
        return c;
    }

    const std::shared_ptr<ClientBroker<Traits>> clientBroker_;
    const std::string uuid_;
    const std::shared_ptr<platform::xpc::Connection> connectionFromClient_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::xpc::Connection> connectionToClient_;
    std::shared_ptr<ClientRemote> clientProxy_;
};

}  // namespace selvane
