// The XPC back end of a host library, written once and bound to each library's names (KestraneApiImpl.h
// here, DraskelApiImpl.h in the draskel package): the process-wide client object that the service's
// connection back serves events to, the process-wide XPC client, and the base of the API object, which
// opens the connection at the first activation, sends the options and then the activation, and afterwards
// sends every command as a one-command list.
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

    ServiceProxy serviceImpl() const {
        std::lock_guard lock(mutex_);
        return serviceImpl_;
    }
    void setServiceImpl(ServiceProxy proxy) {
        std::lock_guard lock(mutex_);
        serviceImpl_ = std::move(proxy);
    }

    // The forwarder of the latest initialise call.
    EventCallbackSlot triggerEventFn;

private:
    mutable std::mutex mutex_;
    ServiceProxy serviceImpl_;  // never emptied once set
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
        client->connect([self](const typename Traits::RemoteError& error) { self->onRemoteError(error); },
                        [self](const selvane_manager::StartedConnectionInfo<Tag>& info) { self->onStarted(info); });
    }

    // Every command but the activation: sent on the stored proxy as a list of one.
    void send(const Command& command, std::string replyLine) const {
        auto proxy = ProcessConnection<Traits>::shared().clientImpl->serviceImpl();
        if (!proxy) {
            triggerServiceUnavailable();
            return;
        }
        proxy->executeCommands(Traits::CommandListCoding::encodeList({command}),
                               [replyLine = std::move(replyLine)] { platform::log::nslog(replyLine); });
    }

    EventCallbackSlot triggerEventFn;

private:
    static std::string activationList() {
        return Traits::CommandListCoding::encodeList({Command(typename Traits::ActivateNativeServicePayload{})});
    }

    void onStarted(const selvane_manager::StartedConnectionInfo<Tag>& info) {
        if (const std::string* message = info.error()) {
            platform::log::nslog("XPC Connection Initialization Error: " + *message);
            triggerServiceUnavailable();
            return;
        }
        auto proxy = *info.service();
        ProcessConnection<Traits>::shared().clientImpl->setServiceImpl(proxy);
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

    void onRemoteError(const typename Traits::RemoteError& error) const {
        platform::log::nslog(std::string(Traits::remoteErrorLine) + Traits::describe(error));
        triggerServiceUnavailable();
    }

    mutable std::mutex mutex_;
    std::optional<kestrane_api::InitOptions> initOptions_;
};

}  // namespace kestrane::lib_impl
