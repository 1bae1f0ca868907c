// Test support: an in-process service that records what reaches it, a listener delegate that accepts
// and keeps every connection, and a client side that records handlers, replies and errors.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/Trace.h"
#include "platform/xpc/Xpc.h"
#include "platform/xpc/tests/TestProtocols.h"

namespace platform::xpc::testing {

using namespace std::chrono_literals;

using Trace = platform::testing::Trace;

class RecordingEcho final : public EchoProtocol {
public:
    std::shared_ptr<Trace> calls = std::make_shared<Trace>();
    // Runs inside every echo:reply: before it answers (on the serving connection's queue).
    std::function<void(const std::string&)> duringEcho;
    std::atomic<bool> overlapped{false};

    void echo(std::string text, std::function<void(std::string)> reply) override {
        Running running(*this);
        calls->add("echo " + text);
        if (duringEcho) duringEcho(text);
        reply(std::move(text));
    }
    void ping(std::string text, std::function<void()> reply) override {
        Running running(*this);
        calls->add("ping " + text);
        reply();
    }
    void hold(std::string text, std::function<void()> reply) override {
        {
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(reply));
        }
        // Recorded last: a test that sees it finds the reply held.
        calls->add("hold " + text);
    }
    void connectBack(Endpoint endpoint, std::function<void()> reply) override {
        calls->add("connectBack");
        auto connection = Connection::toEndpoint(endpoint);
        EventTable::useAsRemote(*connection);
        connection->resume();
        {
            std::lock_guard lock(mutex_);
            back_.push_back(connection);
        }
        auto proxy = connection->remoteObjectProxyWithErrorHandler([calls = calls](const foundation::NSError& e) {
            calls->add("connect-back error " + std::to_string(e.code));
        });
        EventTable::send<&EventProtocol::triggerEvent>(proxy, std::string("service event"), [reply] { reply(); });
    }
    void anonymousEndpoint(std::function<void(Endpoint)> reply) override { reply(Endpoint()); }
    void note(std::string text) override {
        Running running(*this);
        calls->add("note " + text);
    }

    std::vector<std::function<void()>> takeHeld() {
        std::lock_guard lock(mutex_);
        return std::move(held_);
    }

private:
    // Notes calls that overlap, which a serial connection queue must never allow.
    struct Running {
        explicit Running(RecordingEcho& e) : echo(e) {
            if (echo.running_.fetch_add(1) != 0) echo.overlapped = true;
        }
        ~Running() { echo.running_.fetch_sub(1); }
        RecordingEcho& echo;
    };
    std::atomic<int> running_{0};
    std::mutex mutex_;
    std::vector<std::function<void()>> held_;
    std::vector<std::shared_ptr<Connection>> back_;
};

// The client side of the connect-back: records the service's events.
class RecordingEvents final : public EventProtocol {
public:
    std::shared_ptr<Trace> events = std::make_shared<Trace>();
    // Tells whether the calling thread runs the serving connection's queue.
    std::function<bool()> onQueue = [] { return true; };
    void triggerEvent(std::string event, std::function<void()> reply) override {
        events->add("event " + event + (onQueue() ? "" : " off its queue"));
        reply();
    }
    void hello(std::function<void()> reply) override {
        events->add("hello");
        reply();
    }
};

// Accepts every connection: exports the echo service on it (or runs `configure`) and keeps it.
class AcceptingDelegate final : public ListenerDelegate {
public:
    explicit AcceptingDelegate(std::shared_ptr<EchoProtocol> service) : service_(std::move(service)) {}

    std::function<void(const std::shared_ptr<Connection>&)> configure;
    std::atomic<int> asked{0};
    std::shared_ptr<Trace> events = std::make_shared<Trace>();

    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
        ++asked;
        if (configure) {
            configure(connection);
        } else {
            EchoTable::exportOn(*connection, service_);
        }
        std::weak_ptr<Connection> weak = connection;
        connection->setInvalidationHandler([events = events, weak] {
            auto c = weak.lock();
            events->add(std::string("accepted invalidated") + (c && c->queue().isCurrent() ? "" : " off its queue"));
        });
        {
            // Kept before it is resumed: its first call may be served before resume() has returned here.
            std::lock_guard lock(mutex_);
            accepted_.push_back(connection);
        }
        connection->resume();
        return true;
    }

    std::vector<std::shared_ptr<Connection>> accepted() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

private:
    std::shared_ptr<EchoProtocol> service_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> accepted_;
};

// A client's anonymous listener for the connect-back; what it accepts serves RecordingEvents.
struct ConnectBackListener {
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<AcceptingDelegate> delegate = std::make_shared<AcceptingDelegate>(nullptr);
    std::shared_ptr<Listener> listener = Listener::anonymous();

    ConnectBackListener() {
        delegate->configure = [events = events](const std::shared_ptr<Connection>& c) {
            EventTable::exportOn(*c, events);
            std::weak_ptr<Connection> weak = c;
            events->onQueue = [weak] {
                auto connection = weak.lock();
                return connection && connection->queue().isCurrent();
            };
        };
        listener->setDelegate(delegate);
        listener->resume();
    }
};

// A client connection whose handlers, replies and errors leave a trace, each noting whether it ran on the
// connection's queue. The handlers hold the trace, not the client, so they may outlive it.
class Client {
public:
    explicit Client(std::shared_ptr<Connection> c) : connection(std::move(c)) {
        EchoTable::useAsRemote(*connection);
        connection->setInterruptionHandler(record("interrupted"));
        connection->setInvalidationHandler(record("invalidated"));
    }
    ~Client() { connection->invalidate(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::shared_ptr<Connection> connection;
    std::shared_ptr<Trace> events = std::make_shared<Trace>();

    // A proxy whose error handler records "error <code> (<tag>)".
    EchoProxy proxy(const std::string& tag) {
        return EchoProxy(connection->remoteObjectProxyWithErrorHandler(
            [events = events, weak = weakConnection(), tag](const foundation::NSError& e) {
                events->add("error " + std::to_string(e.code) + " (" + tag + ")" + where(weak));
            }));
    }
    void echo(const std::string& text) {
        proxy(text).echo(text, [events = events, weak = weakConnection()](std::string answer) {
            events->add("reply " + answer + where(weak));
        });
    }
    void hold(const std::string& text) {
        proxy(text).hold(text, [events = events, text] { events->add("held reply " + text); });
    }
    bool waitFor(const std::string& event, long times = 1, std::chrono::milliseconds timeout = 10s) const {
        return events->waitFor(event, times, timeout);
    }
    long count(const std::string& event) const { return events->count(event); }

private:
    std::weak_ptr<Connection> weakConnection() const { return connection; }
    static std::string where(const std::weak_ptr<Connection>& weak) {
        auto c = weak.lock();
        return c && c->queue().isCurrent() ? "" : " off its queue";
    }
    Handler record(std::string what) {
        return [events = events, weak = weakConnection(), what] { events->add(what + where(weak)); };
    }
};

}  // namespace platform::xpc::testing
