// The object that a service exports on each accepted connection: it serves the service protocol, holds the
// connection back to its client, and hands commands to the registry's one command stub. One design for both
// services (RegistryBinding.h).
//
// Its client's events go out through a sender of the client's own (ClientEventSender.h), in the order they
// were given; a client that leaves more unread than the registry's limits allow is dropped: one log line,
// its connection back ended and its entry removed.
//
// Threading: its calls arrive on the accepted connection's queue, one at a time, and run synchronously
// there before the reply. The connect-back fields are written there and read by broadcasts on the
// registry's queue, under a short lock. Events are sent from the sender's queue.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kestrane/Sources/selvane-manager/ConnectBackProtocols.h"
#include "platform/log/Log.h"
#include "shared/Sources/registry/ClientEventSender.h"

namespace registry {

template <class Binding>
class ClientBroker;

namespace detail {
std::string newUuidText();
}  // namespace detail

template <class Binding>
class ClientProxy : public selvane_manager::ServiceProtocol<typename Binding::Tag>,
                    public std::enable_shared_from_this<ClientProxy<Binding>> {
public:
    using Tag = typename Binding::Tag;
    using ClientRemote = selvane_manager::ClientRemote<Tag>;

    ClientProxy(std::shared_ptr<ClientBroker<Binding>> clientBroker,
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
        // ended only once the new proxy is in place, so an event sent meanwhile still reaches the client.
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
            if (auto self = weak.lock(); self && self->isConnectionToClient(weakConnection)) self->clientGone();
        });
        connection->setInvalidationHandler([weak, weakConnection] {
            platform::log::nslog("No one is listening. Is the client running? connection cannot be established");
            platform::log::nslog("It must be that the client crashed or exited before we got the change to connect back!");
            if (auto self = weak.lock(); self && self->isConnectionToClient(weakConnection)) self->clientGone();
        });
        connection->resume();
        // This error handler serves every later message through the proxy: a failed event is only logged.
        // Failures on a connection back that the proxy has ended itself (a newer one replaced it, the client
        // left or was dropped) are no news.
        auto proxy = std::make_shared<ClientRemote>(connection->remoteObjectProxyWithErrorHandler(
            [weak, weakConnection](const platform::foundation::NSError& error) {
                if (auto self = weak.lock(); self && !self->isConnectionToClient(weakConnection)) return;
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
        if (auto back = exchangeConnectionToClient(nullptr)) endQuietly(*back);
        clientGone();
    }

    // An event of the broadcast: queued behind this client's earlier ones. A reply logs this client's uuid.
    void broadcastEvent(const std::shared_ptr<const std::string>& eventJson) {
        sendEvent(eventJson, [uuid = uuid_] { platform::log::nslog("Client " + uuid + " processed event"); });
    }

    // The event forwarder handed to the stub with every initialisation: to this one client.
    void forwardEvent(const std::string& eventJson) {
        if (!clientProxy()) {
            platform::log::nslog("Seems client proxy no longer exists for client: " + uuid_ + "!");
            return;
        }
        sendEvent(std::make_shared<const std::string>(eventJson),
                  [] { platform::log::nslog("Client triggered the event"); });
    }

private:
    // Made on first use, when the proxy is owned and can hand its sender a weak reference to itself.
    ClientEventSender& sender() {
        std::lock_guard lock(mutex_);
        if (!sender_) {
            std::weak_ptr<ClientProxy> weak = this->weak_from_this();
            sender_ = std::make_unique<ClientEventSender>(
                "client events " + uuid_, clientBroker_->eventLimits(), [weak](const ClientEventSender::Event& event) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (auto remote = self->clientProxy()) remote->triggerEvent(*event.text, event.onReply);
                });
        }
        return *sender_;
    }

    void sendEvent(std::shared_ptr<const std::string> eventJson, std::function<void()> onReply) {
        if (sender().offer({std::move(eventJson), std::move(onReply)}) == ClientEventSender::Offer::full)
            dropBehind();
    }

    // A client that does not take its events would make the service hold them without bound: it is
    // dropped, with one line, and its connection back ends without a line per event still unanswered.
    void dropBehind() {
        {
            std::lock_guard lock(mutex_);
            if (std::exchange(dropped_, true)) return;  // another event found it full at the same time
        }
        const std::size_t waiting = sender().stop();
        platform::log::nslog("Dropping client " + uuid_ + ": it does not take its events (" +
                             std::to_string(waiting) + " waiting)");
        if (auto back = exchangeConnectionToClient(nullptr)) endQuietly(*back);
        clientBroker_->notifyClientGone(this->shared_from_this());
    }

    // Events still waiting would only fail now.
    void clientGone() {
        ClientEventSender* sender = nullptr;
        {
            std::lock_guard lock(mutex_);
            sender = sender_.get();  // none for a client that never got an event
        }
        if (sender) sender->stop();
        clientBroker_->notifyClientGone(this->shared_from_this());
    }

    static void endQuietly(platform::xpc::Connection& connection) {
        connection.setInterruptionHandler(nullptr);
        connection.setInvalidationHandler(nullptr);
        connection.invalidate();
    }

    std::shared_ptr<platform::xpc::Connection> exchangeConnectionToClient(
        std::shared_ptr<platform::xpc::Connection> c) {
        std::lock_guard lock(mutex_);
        std::swap(connectionToClient_, c);
        return c;
    }

    const std::shared_ptr<ClientBroker<Binding>> clientBroker_;
    const std::string uuid_;
    const std::shared_ptr<platform::xpc::Connection> connectionFromClient_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::xpc::Connection> connectionToClient_;
    std::shared_ptr<ClientRemote> clientProxy_;
    std::unique_ptr<ClientEventSender> sender_;
    bool dropped_ = false;
};

}  // namespace registry
