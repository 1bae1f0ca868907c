// Test support: the protocols that the tests, the test peer program and the benchmark speak, bound with
// ProtocolBinding.h as the system binds its own.
#pragma once

#include <functional>
#include <string>

#include "platform/xpc/ProtocolBinding.h"

namespace platform::xpc::testing {

// What the test services serve.
class EchoProtocol {
public:
    virtual ~EchoProtocol() = default;
    virtual void echo(std::string text, std::function<void(std::string)> reply) = 0;
    virtual void ping(std::string text, std::function<void()> reply) = 0;
    // Never answered: a call that is still waiting when the peer goes.
    virtual void hold(std::string text, std::function<void()> reply) = 0;
    // Connects to the endpoint, calls triggerEvent:reply: there, then replies.
    virtual void connectBack(Endpoint endpoint, std::function<void()> reply) = 0;
    // The endpoint of an anonymous listener of the service that serves this protocol too.
    virtual void anonymousEndpoint(std::function<void(Endpoint)> reply) = 0;
    virtual void note(std::string text) = 0;
};

using EchoTable = Protocol<EchoProtocol,
                           Method<&EchoProtocol::echo, "echo:reply:">,
                           Method<&EchoProtocol::ping, "ping:reply:">,
                           Method<&EchoProtocol::hold, "hold:reply:">,
                           Method<&EchoProtocol::connectBack, "connectBack:reply:">,
                           Method<&EchoProtocol::anonymousEndpoint, "anonymousEndpointWithReply:">,
                           Method<&EchoProtocol::note, "note:">>;

class EchoProxy final : public RemoteProxy<EchoTable> {
public:
    using RemoteProxy::RemoteProxy;
    void echo(std::string text, std::function<void(std::string)> reply) override {
        forward<&EchoProtocol::echo>(std::move(text), std::move(reply));
    }
    void ping(std::string text, std::function<void()> reply) override {
        forward<&EchoProtocol::ping>(std::move(text), std::move(reply));
    }
    void hold(std::string text, std::function<void()> reply) override {
        forward<&EchoProtocol::hold>(std::move(text), std::move(reply));
    }
    void connectBack(Endpoint endpoint, std::function<void()> reply) override {
        forward<&EchoProtocol::connectBack>(std::move(endpoint), std::move(reply));
    }
    void anonymousEndpoint(std::function<void(Endpoint)> reply) override {
        forward<&EchoProtocol::anonymousEndpoint>(std::move(reply));
    }
    void note(std::string text) override { forward<&EchoProtocol::note>(std::move(text)); }
};

// What a client serves on the connection that a service makes back to it.
class EventProtocol {
public:
    virtual ~EventProtocol() = default;
    virtual void triggerEvent(std::string event, std::function<void()> reply) = 0;
    virtual void hello(std::function<void()> reply) = 0;
};

using EventTable = Protocol<EventProtocol,
                            Method<&EventProtocol::triggerEvent, "triggerEvent:reply:">,
                            Method<&EventProtocol::hello, "helloWithReply:">>;

}  // namespace platform::xpc::testing
