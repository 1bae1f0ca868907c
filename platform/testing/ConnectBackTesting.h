// Test support for the connect-back design that both packages share (kestrane/Sources/selvane-manager/
// ConnectBackClient.h), written once as that client is and bound to each package's client: an object that
// a client serves and that records what the service sends it, a recorder of the two handlers of a
// client's connect(), and a client made of the two.
//
// Everything here may be called from any thread; waits are bounded, so a fault shows as a failed check.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrane/Sources/selvane-manager/ConnectBackClient.h"
#include "platform/testing/Trace.h"

namespace platform::testing {

namespace connect_back {
template <class Tag>
Tag tagOf(const selvane_manager::ConnectBackClient<Tag>*);
}  // namespace connect_back

// The protocol tag of a package's client (SelvaneTag for SelvaneClient, DaemonTag for DaemonClient).
template <class Client>
using TagOf = decltype(connect_back::tagOf(static_cast<const Client*>(nullptr)));

// What a client serves to the service: records "hello" and "event <json>". With holdEventReplies set it
// keeps the replies of events until release() instead of answering at once.
template <class Tag>
class RecordingClient final : public selvane_manager::ClientProtocol<Tag> {
public:
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
    bool holdEventReplies = false;

    void triggerEvent(std::string eventJson, std::function<void()> reply) override {
        {
            std::lock_guard lock(mutex_);
            if (holdEventReplies) held_.push_back(std::move(reply));
        }
        // Recorded last: a test that sees the event finds its reply held.
        events_->add(eventJson);
        trace->add("event " + eventJson);
        if (reply) reply();
    }
    void hello(std::function<void()> reply) override {
        trace->add("hello");
        reply();
    }
    void release() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& reply : held) reply();
    }

    // The events' texts, in the order they came.
    std::vector<std::string> events() const { return events_->all(); }
    bool waitForEvent(const std::string& eventJson, long times = 1,
                      std::chrono::milliseconds timeout = Trace::kWait) const {
        return events_->waitFor(eventJson, times, timeout);
    }
    // Waits until the events as a whole satisfy the predicate.
    bool waitUntilEvents(const std::function<bool(const std::vector<std::string>&)>& holds,
                         std::chrono::milliseconds timeout = Trace::kWait) const {
        return events_->waitUntil(holds, timeout);
    }

private:
    // The events alone as well, so that a wait on them copies nothing while the service sends more.
    const std::shared_ptr<Trace> events_ = std::make_shared<Trace>();
    std::mutex mutex_;
    std::vector<std::function<void()>> held_;
};

// Records what the two handlers of a client's connect() report, as
//   "withService", "withError <text>", "remote crashed" (the package's own failure), "remote <code>"
// and keeps the latest service proxy.
template <class Client>
class ConnectOutcomes {
public:
    using Service = selvane_manager::ServiceProtocol<TagOf<Client>>;

    std::shared_ptr<Trace> trace = std::make_shared<Trace>();

    void connect(Client& client) {
        client.connect(
            [trace = trace](const auto& error) {
                if (const auto* xpcError = std::get_if<platform::foundation::NSError>(&error))
                    trace->add("remote " + std::to_string(xpcError->code));
                else
                    trace->add("remote crashed");
            },
            [trace = trace, state = state_](const auto& info) {
                if (auto service = info.service()) {
                    {
                        std::lock_guard lock(state->mutex);
                        state->service = *service;
                    }
                    trace->add("withService");
                } else {
                    trace->add("withError " + *info.error());
                }
            });
    }

    std::shared_ptr<Service> service() const {
        std::lock_guard lock(state_->mutex);
        return state_->service;
    }

private:
    struct State {
        std::mutex mutex;
        std::shared_ptr<Service> service;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Sends a call through a service proxy and waits for its reply; false when none came in time.
template <class Service>
bool executeAndWait(Service& service, const std::string& commands, std::chrono::milliseconds timeout = Trace::kWait) {
    auto replied = std::make_shared<Trace>();
    service.executeCommands(commands, [replied] { replied->add("replied"); });
    return replied->waitFor("replied", 1, timeout);
}

template <class Service>
bool initializeAndWait(Service& service, const std::string& options, std::chrono::milliseconds timeout = Trace::kWait) {
    auto replied = std::make_shared<Trace>();
    service.initialize(options, [replied] { replied->add("replied"); });
    return replied->waitFor("replied", 1, timeout);
}

// A package's client of a running service, serving a RecordingClient and recording its connects.
template <class Client>
class ConnectBackTestClient {
public:
    explicit ConnectBackTestClient(std::string machServiceName)
        : client(Client::make(exported, std::move(machServiceName))) {}

    void connect() { outcomes.connect(*client); }
    // Connects and waits for this connect's "withService".
    bool connectAndWait(std::chrono::milliseconds timeout = Trace::kWait) {
        const long before = outcomes.trace->count("withService");
        connect();
        return outcomes.trace->waitFor("withService", before + 1, timeout);
    }
    // The service of the latest "withService"; null before the first.
    auto service() const { return outcomes.service(); }

    // Through the latest service; true once the service has replied.
    bool execute(const std::string& commandsJson, std::chrono::milliseconds timeout = Trace::kWait) {
        auto s = service();
        return s && executeAndWait(*s, commandsJson, timeout);
    }
    bool initialize(const std::string& optionsJson, std::chrono::milliseconds timeout = Trace::kWait) {
        auto s = service();
        return s && initializeAndWait(*s, optionsJson, timeout);
    }

    const std::shared_ptr<RecordingClient<TagOf<Client>>> exported =
        std::make_shared<RecordingClient<TagOf<Client>>>();
    ConnectOutcomes<Client> outcomes;
    const std::shared_ptr<Client> client;
};

}  // namespace platform::testing
