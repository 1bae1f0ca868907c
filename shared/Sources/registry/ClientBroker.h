// The service's record of its connected clients and the one way anything in the service reaches them: one
// ClientProxy per accepted connection, keyed by a fresh UUID text, the service's one command handler and the
// command stub over it, and the broadcast of every event text to every client that has completed the
// connect-back handshake. One design for both services (RegistryBinding.h).
//
// Threading: `clients` is touched only on the concurrent queue "clients": broadcasts as plain asynchronous
// blocks, registrations and removals as asynchronous barrier blocks. A broadcast only hands the event to
// each client's own sender (ClientEventSender.h), which sends it later, so a client that does not read
// holds up no other; and broadcasts hand their events out one at a time, in the order triggerEvent got
// them, so each client receives events in that order. triggerEvent, createClientProxy and notifyClientGone
// never block their caller. A client leaves when its connection back ends, when its own connection to the
// service ends, or when it leaves more events unread than the limits allow, whichever comes first.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/installation/InstallationSettings.h"
#include "shared/Sources/registry/ClientEventSender.h"
#include "shared/Sources/registry/ClientProxy.h"

namespace registry {

template <class Binding>
class ClientBroker : public selvane_manager::ClientManagerProtocol<typename Binding::Tag>,
                     public std::enable_shared_from_this<ClientBroker<Binding>> {
public:
    using Tag = typename Binding::Tag;
    using Handler = typename Binding::Handler;
    using Stub = typename Binding::Stub;
    using Proxy = ClientProxy<Binding>;

    // The texts of the events that wait for one client may take this much memory together.
    static constexpr std::size_t kEventBacklogBytes = 16 * 1024 * 1024;

    // What may wait for one client: the installation's number of events, and kEventBacklogBytes.
    static ClientEventSender::Limits installationEventLimits() {
        return {platform::installation::settings().clientEventBacklog, kEventBacklogBytes};
    }

    // Builds the fields, then points the handler's triggerEventFn at this registry's broadcast.
    static std::shared_ptr<ClientBroker> make(ClientEventSender::Limits eventLimits = installationEventLimits()) {
        std::shared_ptr<ClientBroker> broker(new ClientBroker(eventLimits));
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
    const ClientEventSender::Limits& eventLimits() const { return eventLimits_; }

    // Returns at once; the broadcast runs later on the registry's queue.
    void triggerEvent(const std::string& eventJson) {
        auto self = this->shared_from_this();
        {
            std::lock_guard lock(eventsMutex_);
            events_.push_back(std::make_shared<const std::string>(eventJson));
        }
        clientsQueue_.async([self] { self->broadcastOldestEvent(); });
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
    explicit ClientBroker(ClientEventSender::Limits eventLimits)
        : eventLimits_(eventLimits),
          libApiImpl_(std::make_shared<Handler>()),
          libImpl_(std::make_shared<Stub>(libApiImpl_)) {}

    // The broadcast block, on the registry's queue. Blocks may run in any order, but each takes the oldest
    // event, and one at a time hands it out, so every client's sender gets the events in their order.
    void broadcastOldestEvent() {
        std::lock_guard handingOut(handOutMutex_);
        std::shared_ptr<const std::string> event;
        {
            std::lock_guard lock(eventsMutex_);
            event = std::move(events_.front());
            events_.pop_front();
        }
        for (const auto& [uuid, proxy] : clients_) {
            if (!proxy->clientProxy()) {
                platform::log::nslog("Seems client proxy no longer exists for client: " + uuid + "!");
                continue;
            }
            proxy->broadcastEvent(event);
        }
    }

    const ClientEventSender::Limits eventLimits_;
    std::map<std::string, std::shared_ptr<Proxy>> clients_;
    std::mutex eventsMutex_;
    std::deque<std::shared_ptr<const std::string>> events_;  // one per broadcast block not yet run
    std::mutex handOutMutex_;
    const platform::dispatch::ConcurrentQueue clientsQueue_{"clients"};
    const std::shared_ptr<Handler> libApiImpl_;
    const std::shared_ptr<Stub> libImpl_;
};

}  // namespace registry
