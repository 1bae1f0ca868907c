// The connect-back design shared by both services: the XPC interface that a service serves on every
// accepted connection, the one that each client serves on the connection the service opens back to it,
// the in-process client manager, and the outcome of a connection attempt. Each package binds it to its own
// names with a tag type (SelvaneProtocols.h, and the daemon's in its own package), so the same selectors and
// the same behaviour serve both without a copy.
//
// Threading: calls of a served protocol run on the connection's queue; reply blocks may be called from any
// thread; replies and errors of a remote proxy run on that proxy's connection queue.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "platform/xpc/Xpc.h"

namespace selvane_manager {

// Served by a service on every accepted connection. Every reply block takes no arguments except uuid's.
template <class Tag>
class ServiceProtocol {
public:
    virtual ~ServiceProtocol() = default;
    // The identifier of the serving client proxy. No part of the system sends it.
    virtual void uuid(std::function<void(std::string)> reply) = 0;
    virtual void connectBack(platform::xpc::Endpoint endpoint, std::function<void()> reply) = 0;
    virtual void initialize(std::string optionsJson, std::function<void()> reply) = 0;
    virtual void executeCommands(std::string commandsJson, std::function<void()> reply) = 0;
};

template <class Tag>
using ServiceTable = platform::xpc::Protocol<
    ServiceProtocol<Tag>, platform::xpc::Method<&ServiceProtocol<Tag>::uuid, "uuid">,
    platform::xpc::Method<&ServiceProtocol<Tag>::connectBack, "connectBack:reply:">,
    platform::xpc::Method<&ServiceProtocol<Tag>::initialize, "initialize:reply:">,
    platform::xpc::Method<&ServiceProtocol<Tag>::executeCommands, "executeCommands:reply:">>;

// Served by each client on the connections that arrive at its connect-back listener.
template <class Tag>
class ClientProtocol {
public:
    virtual ~ClientProtocol() = default;
    virtual void triggerEvent(std::string eventJson, std::function<void()> reply) = 0;
    virtual void hello(std::function<void()> reply) = 0;
};

template <class Tag>
using ClientTable =
    platform::xpc::Protocol<ClientProtocol<Tag>,
                            platform::xpc::Method<&ClientProtocol<Tag>::triggerEvent, "triggerEvent:reply:">,
                            platform::xpc::Method<&ClientProtocol<Tag>::hello, "helloWithReply:">>;

// The service as its clients see it.
template <class Tag>
class ServiceRemote final : public platform::xpc::RemoteProxy<ServiceTable<Tag>> {
    using Base = platform::xpc::RemoteProxy<ServiceTable<Tag>>;
    using P = ServiceProtocol<Tag>;

public:
    using Base::Base;
    void uuid(std::function<void(std::string)> reply) override { this->template forward<&P::uuid>(std::move(reply)); }
    void connectBack(platform::xpc::Endpoint endpoint, std::function<void()> reply) override {
        this->template forward<&P::connectBack>(std::move(endpoint), std::move(reply));
    }
    void initialize(std::string optionsJson, std::function<void()> reply) override {
        this->template forward<&P::initialize>(std::move(optionsJson), std::move(reply));
    }
    void executeCommands(std::string commandsJson, std::function<void()> reply) override {
        this->template forward<&P::executeCommands>(std::move(commandsJson), std::move(reply));
    }
};

// A client as the service sees it.
template <class Tag>
class ClientRemote final : public platform::xpc::RemoteProxy<ClientTable<Tag>> {
    using Base = platform::xpc::RemoteProxy<ClientTable<Tag>>;
    using P = ClientProtocol<Tag>;

public:
    using Base::Base;
    void triggerEvent(std::string eventJson, std::function<void()> reply) override {
        this->template forward<&P::triggerEvent>(std::move(eventJson), std::move(reply));
    }
    void hello(std::function<void()> reply) override { this->template forward<&P::hello>(std::move(reply)); }
};

// In process: makes the object that a service exports on a connection it has just accepted.
template <class Tag>
class ClientManagerProtocol {
public:
    virtual ~ClientManagerProtocol() = default;
    virtual std::shared_ptr<ServiceProtocol<Tag>> createClientProxy(std::shared_ptr<platform::xpc::Connection> connection) = 0;
};

// The outcome of a connection attempt: an error text, or the service proxy.
template <class Tag>
class StartedConnectionInfo {
public:
    static StartedConnectionInfo withError(std::string text) { return StartedConnectionInfo(std::move(text)); }
    static StartedConnectionInfo withService(std::shared_ptr<ServiceProtocol<Tag>> service) {
        return StartedConnectionInfo(std::move(service));
    }

    const std::string* error() const { return std::get_if<std::string>(&value_); }
    const std::shared_ptr<ServiceProtocol<Tag>>* service() const {
        return std::get_if<std::shared_ptr<ServiceProtocol<Tag>>>(&value_);
    }

private:
    template <class V>
    explicit StartedConnectionInfo(V v) : value_(std::move(v)) {}
    std::variant<std::string, std::shared_ptr<ServiceProtocol<Tag>>> value_;
};

// What a client's remote error handler receives: the package's own failure (the service crashed), or the
// connection's error.
template <class Failure>
using RemoteError = std::variant<Failure, platform::foundation::NSError>;

// An error's text form for log lines, as an NSError describes itself.
std::string describe(const platform::foundation::NSError& error);

}  // namespace selvane_manager
