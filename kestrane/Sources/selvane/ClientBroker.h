// The service's record of its connected clients and the one way anything in the service reaches them: one
// ClientProxy per accepted connection, keyed by a fresh UUID text, the service's one command handler and the
// command stub over it, and the broadcast of every event text to every client that has completed the
// connect-back handshake. One design for both services (ClientRegistryTraits.h).
//
// Threading: `clients` is touched only on the concurrent queue "clients": broadcasts as plain asynchronous
// blocks (they may overlap, so two events sent close together can reach a client in either order),
// registrations and removals as asynchronous barrier blocks. triggerEvent, createClientProxy and
// notifyClientGone never block their caller. A client leaves when its connection back ends or when its own
// connection to the service ends, whichever comes first.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kestrane/Sources/selvane/ClientProxy.h"
#include "platform/dispatch/ConcurrentQueue.h"

namespace selvane {

template <class Traits>
class ClientBroker : public selvane_manager::ClientManagerProtocol<typename Traits::Tag>,
                     public std::enable_shared_from_this<ClientBroker<Traits>> {
public:
    using Tag = typename Traits::Tag;
    using Handler = typename Traits::Handler;
    using Stub = typename Traits::Stub;
    using Proxy = ClientProxy<Traits>;

    // Builds the fields, then points the handler's triggerEventFn at this registry's broadcast.
    static std::shared_ptr<ClientBroker> make() {
        std::shared_ptr<ClientBroker> broker(new ClientBroker());
        std::weak_ptr<ClientBroker> weak = broker;
        broker->libApiImpl_->setTriggerEventFn([weak](const std::string& eventJson) {
            if (auto self = weak.lock()) self->triggerEvent(eventJson);
        });
        return broker;
    }

    // A copy of the registered clients, read on the registry's queue.
    std::map<std::string, std::shared_ptr<Proxy>> clients() const {
        return clientsQueue_.sync([this] { return clients_; });
    }
    const std::shared_ptr<Handler>& libApiImpl() const { return libApiImpl_; }
    const std::shared_ptr<Stub>& libImpl() const { return libImpl_; }

    // Returns at once; the broadcast runs later on the registry's queue.
    void triggerEvent(const std::string& eventJson) {
        auto self = this->shared_from_this();
        clientsQueue_.async([self, eventJson] {
            for (const auto& [uuid, proxy] : self->clients_) {
                auto remote = proxy->clientProxy();
                if (!remote) {
                    platform::log::nslog("Seems client proxy no longer exists for client: " + uuid + "!");
                    continue;
                }
                remote->triggerEvent(eventJson, [uuid = uuid] { platform::log::nslog("Client " + uuid + " processed event"); });
            }
        });
    }

    // Also ends the client when its own connection ends, whether or not it ever asked for the connection
    // back: registered clients never outnumber open connections.
    std::shared_ptr<selvane_manager::ServiceProtocol<Tag>> createClientProxy(
        std::shared_ptr<platform::xpc::Connection> connection) override {
        auto proxy = std::make_shared<Proxy>(this->shared_from_this(), connection);
        auto self = this->shared_from_this();
        clientsQueue_.asyncBarrier([self, proxy] { self->clients_[proxy->uuid()] = proxy; });
        std::weak_ptr<Proxy> weak = proxy;
        connection->setInvalidationHandler([weak] {
            if (auto ended = weak.lock()) ended->connectionFromClientEnded();
        });
        return proxy;
    }

    void notifyClientGone(const std::shared_ptr<Proxy>& proxy) {
        auto self = this->shared_from_this();
        clientsQueue_.asyncBarrier([self, uuid = proxy->uuid()] { self->clients_.erase(uuid); });
    }

private:
    ClientBroker() : libApiImpl_(std::make_shared<Handler>()), libImpl_(std::make_shared<Stub>(libApiImpl_)) {}

    std::map<std::string, std::shared_ptr<Proxy>> clients_;
    const platform::dispatch::ConcurrentQueue clientsQueue_{"clients"};
    const std::shared_ptr<Handler> libApiImpl_;
    const std::shared_ptr<Stub> libImpl_;
};

}  // namespace selvane
