// The XPC back end of a host library, written once and bound to each library's names (KestraneApiImpl.h
// here, DraskelApiImpl.h in the draskel package): the process-wide client object that the service's
// connection back serves events to, the process-wide XPC client, and the base of the API object, which
// opens the connection at the first activation, sends the options and then the activation, and afterwards
// sends every command as a one-command list.
//
// A connection that breaks (the service crashed or was restarted) is forgotten: until the next activation
// every command is answered with the all-false state and nothing is sent, and the next activation makes
// the connect-back handshake again and sends the options before the activation, so the host hears the
// current state and every later event from the service's new process. A command whose list is longer
// than a message may be is refused here, logged, and never sent: the service would close the connection
// on it.
//
// Traits provide
//   using Tag; using Client (SelvaneClient or DaemonClient); using RemoteError; using CommandListCoding;
//   using ActivateNativeServicePayload;
//   static constexpr std::string_view machServiceKey;    the host Info.plist's key of the mach service name
//   static constexpr std::string_view executedPrefix;    "Extension executed " / "Daemon executed "
//   static constexpr std::string_view remoteErrorLine, helloLine, triggerEventLine;
//   static std::string allFalseState();                  the all-false "onStateChange", written
//   static std::string describe(const RemoteError&);     an error's text form for the log
//
// Threading: initialize runs on the host's thread, commands on "lib-calls", the connection's handlers,
// replies and the client object's methods on XPC connection queues. The stored proxy, the callbacks and the
// options are each guarded by a lock held only for the access; no lock is held while a message is sent or
// an event is handed on.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrane/Sources/kestrane-api/CommandStub.h"
#include "kestrane/Sources/kestrane-api/InitOptions.h"
#include "kestrane/Sources/selvane-manager/ConnectBackProtocols.h"
#include "kestrane/Sources/util/ToJson.h"
#include "platform/bundle/Bundle.h"
#include "platform/log/Log.h"
#include "platform/xpc/Arguments.h"

namespace kestrane::lib_impl {

// A callback slot that several threads read and write.
class EventCallbackSlot {
public:
    kestrane_api::EventCallback get() const {
        std::lock_guard lock(mutex_);
        return callback_;
    }
    void set(kestrane_api::EventCallback callback) {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }
    // Hands the event to the stored callback, or logs that there is none and drops it.
    void trigger(const std::string& eventJson) const {
        if (auto callback = get()) {
            callback(eventJson);
        } else {
            platform::log::nslog("No event callback is set; the event is dropped: " + eventJson);
        }
    }

private:
    mutable std::mutex mutex_;
    kestrane_api::EventCallback callback_;
};

// The object that the XPC client exports on the connections its service opens back.
template <class Traits>
class ServiceClientImpl final : public selvane_manager::ClientProtocol<typename Traits::Tag> {
public:
    using ServiceProxy = std::shared_ptr<selvane_manager::ServiceProtocol<typename Traits::Tag>>;

    void hello(std::function<void()> reply) override {
        platform::log::nslog(Traits::helloLine);
        if (reply) reply();
    }

    // The text goes on unparsed and unchanged.
    void triggerEvent(std::string eventJson, std::function<void()> reply) override {
        platform::log::nslog(std::string(Traits::triggerEventLine) + eventJson);
        triggerEventFn.trigger(eventJson);
        if (reply) reply();
    }

    // Identifies one connection attempt, so that the end of an old connection never forgets a newer one.
    using Attempt = std::shared_ptr<const void>;

    ServiceProxy serviceImpl() const {
        std::lock_guard lock(mutex_);
        return serviceImpl_;
    }
    // The proxy of the attempt whose handshake completed last.
    void setServiceImpl(ServiceProxy proxy, Attempt attempt) {
        std::lock_guard lock(mutex_);
        serviceImpl_ = std::move(proxy);
        attempt_ = std::move(attempt);
    }
    // Forgets the stored proxy when `attempt` made it (its connection has ended); true when it did.
    bool forgetServiceImpl(const Attempt& attempt) {
        std::lock_guard lock(mutex_);
        if (!serviceImpl_ || attempt_ != attempt) return false;
        serviceImpl_.reset();
        attempt_.reset();
        return true;
    }

    // The forwarder of the latest initialise call.
    EventCallbackSlot triggerEventFn;

private:
    mutable std::mutex mutex_;
    ServiceProxy serviceImpl_;  // emptied when its connection ends
    Attempt attempt_;           // the attempt that made serviceImpl_
};

// The process-wide values: the client object, and the XPC client made at the first connection attempt
// that finds the mach service name in the host's Info.plist.
template <class Traits>
class ProcessConnection {
public:
    static ProcessConnection& shared() {
        static ProcessConnection* connection = new ProcessConnection;  // lives as long as the process
        return *connection;
    }

    const std::shared_ptr<ServiceClientImpl<Traits>> clientImpl = std::make_shared<ServiceClientImpl<Traits>>();

    // The XPC client; none (logged) while the Info.plist has no text under the key, so that the next
    // attempt reads it again.
    std::shared_ptr<typename Traits::Client> client() {
        std::lock_guard lock(mutex_);
        if (client_) return client_;
        auto name = platform::bundle::Bundle::main().textForInfoDictionaryKey(Traits::machServiceKey);
        if (!name || name->empty()) {
            platform::log::nslog("The host application's Info.plist has no text under " +
                                 std::string(Traits::machServiceKey) + ": no connection is opened");
            return nullptr;
        }
        client_ = Traits::Client::make(clientImpl, *name);
        return client_;
    }

private:
    ProcessConnection() = default;
    std::mutex mutex_;
    std::shared_ptr<typename Traits::Client> client_;
};

// The base of the API object: what every command does; the bound class adds one line per command.
template <class Traits>
class XpcApiBase : public std::enable_shared_from_this<XpcApiBase<Traits>> {
public:
    virtual ~XpcApiBase() = default;

    // Sends the all-false state event to this object's callback.
    void triggerServiceUnavailable() const { triggerEventFn.trigger(Traits::allFalseState()); }

protected:
    using Tag = typename Traits::Tag;
    using Command = typename Traits::CommandListCoding::Command;

    void store(const kestrane_api::InitOptions& options, kestrane_api::EventCallback callback) {
        {
            std::lock_guard lock(mutex_);
            initOptions_ = options;
        }
        triggerEventFn.set(callback);
        ProcessConnection<Traits>::shared().clientImpl->triggerEventFn.set(std::move(callback));
    }

    void activate() {
        auto& process = ProcessConnection<Traits>::shared();
        if (auto proxy = process.clientImpl->serviceImpl()) {
            proxy->executeCommands(activationList(), [] {
                platform::log::nslog(std::string(Traits::executedPrefix) +
                                     "ActivateNativeServicePayload on already active XPC connection");
            });
            return;
        }
        auto client = process.client();
        if (!client) return;
        // Both handlers hold this object: it lives on as long as the connection keeps them.
        auto self = this->shared_from_this();
        Attempt attempt = std::make_shared<const char>();
        client->connect(
            [self, attempt](const typename Traits::RemoteError& error) { self->onRemoteError(error, attempt); },
            [self, attempt](const selvane_manager::StartedConnectionInfo<Tag>& info) { self->onStarted(info, attempt); });
    }

    // Every command but the activation: sent on the stored proxy as a list of one.
    void send(const Command& command, std::string replyLine) const {
        auto proxy = ProcessConnection<Traits>::shared().clientImpl->serviceImpl();
        if (!proxy) {
            triggerServiceUnavailable();
            return;
        }
        std::string list = Traits::CommandListCoding::encodeList({command});
        const std::size_t length = platform::xpc::callMessageLength("executeCommands:reply:", {list});
        if (length > platform::xpc::kMaxMessageLength) {
            platform::log::nslog("The command " +
                                 std::string(Traits::CommandListCoding::Names::text(
                                     Traits::CommandListCoding::nameOf(command))) +
                                 " was not sent: its message would take " + std::to_string(length) +
                                 " bytes, above the " + std::to_string(platform::xpc::kMaxMessageLength) +
                                 " bytes that one message to the service may have");
            return;
        }
        proxy->executeCommands(std::move(list), [replyLine = std::move(replyLine)] { platform::log::nslog(replyLine); });
    }

    EventCallbackSlot triggerEventFn;

private:
    static std::string activationList() {
        return Traits::CommandListCoding::encodeList({Command(typename Traits::ActivateNativeServicePayload{})});
    }

    using Attempt = typename ServiceClientImpl<Traits>::Attempt;

    void onStarted(const selvane_manager::StartedConnectionInfo<Tag>& info, const Attempt& attempt) {
        if (const std::string* message = info.error()) {
            platform::log::nslog("XPC Connection Initialization Error: " + *message);
            ProcessConnection<Traits>::shared().clientImpl->forgetServiceImpl(attempt);
            triggerServiceUnavailable();
            return;
        }
        auto proxy = *info.service();
        ProcessConnection<Traits>::shared().clientImpl->setServiceImpl(proxy, attempt);
        std::string options;
        {
            std::lock_guard lock(mutex_);
            options = kestrane::util::toJson(initOptions_.value_or(kestrane_api::InitOptions{}));
        }
        // The activation leaves only once the service has handled the options (and with them the host's
        // installation).
        proxy->initialize(options, [proxy] {
            platform::log::nslog(std::string(Traits::executedPrefix) + "initialize");
            proxy->executeCommands(activationList(), [] {
                platform::log::nslog(std::string(Traits::executedPrefix) + "ActivateNativeServicePayload");
            });
        });
    }

    // Every error of a connection's proxy means that the connection has ended (a call that could not be sent
    // because of its length never reaches the proxy).
    void onRemoteError(const typename Traits::RemoteError& error, const Attempt& attempt) const {
        platform::log::nslog(std::string(Traits::remoteErrorLine) + Traits::describe(error));
        ProcessConnection<Traits>::shared().clientImpl->forgetServiceImpl(attempt);
        triggerServiceUnavailable();
    }

    mutable std::mutex mutex_;
    std::optional<kestrane_api::InitOptions> initOptions_;
};

}  // namespace kestrane::lib_impl
