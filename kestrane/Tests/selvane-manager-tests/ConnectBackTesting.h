// Test support for the connect-back design, shared by the tests of the XPC ends, of the client registry and
// of the running extension: an ordered trace that a test waits on, a client object that records what the
// extension sends it, and a recorder for the two handlers of SelvaneClient::connect.
//
// Everything here may be called from any thread; waits are bounded, so a fault shows as a failed check.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "kestrane/Sources/selvane-manager/SelvaneClient.h"
#include "platform/testing/TestWaiting.h"
#include "platform/testing/PeerTesting.h"
#include "platform/testing/Trace.h"

namespace selvane_manager::testing {

using namespace std::chrono_literals;

using Trace = platform::testing::Trace;

// What a client serves to the extension: records "hello" and "event <json>". With holdEventReplies set it
// keeps the replies of events until release() instead of answering at once.
class RecordingClient final : public SelvaneXPCClientProtocol {
public:
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
    bool holdEventReplies = false;

    void triggerEvent(std::string eventJson, std::function<void()> reply) override {
        {
            std::lock_guard lock(mutex_);
            if (holdEventReplies) held_.push_back(std::move(reply));
        }
        // Recorded last: a test that sees the event finds its reply held.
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
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const std::string& e : trace->all())
            if (e.rfind("event ", 0) == 0) out.push_back(e.substr(6));
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> held_;
};

// Records what the two handlers of SelvaneClient::connect report, as
//   "withService", "withError <text>", "remote ExtensionCrashed", "remote <code>"
// and keeps the latest service proxy.
class ConnectOutcomes {
public:
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();

    void connect(SelvaneClient& client) {
        auto self = state_;
        client.connect(
            [trace = trace](const SelvaneRemoteError& error) {
                if (std::holds_alternative<ConnectionFailureError>(error)) {
                    trace->add("remote ExtensionCrashed");
                } else {
                    trace->add("remote " + std::to_string(std::get<platform::xpc::Error>(error).code));
                }
            },
            [trace = trace, self](const SelvaneStartedConnectionInfo& info) {
                if (auto service = info.service()) {
                    {
                        std::lock_guard lock(self->mutex);
                        self->service = *service;
                    }
                    trace->add("withService");
                } else {
                    trace->add("withError " + *info.error());
                }
            });
    }

    std::shared_ptr<SelvaneXPCServiceProtocol> service() const {
        std::lock_guard lock(state_->mutex);
        return state_->service;
    }

private:
    struct State {
        std::mutex mutex;
        std::shared_ptr<SelvaneXPCServiceProtocol> service;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Lets the test programs through the peer check: they run from the build folder, which no installation
// allows. Registered before anything reads the installation settings, and inherited by every child.
class AllowTheBuildFolder : public ::testing::Environment {
public:
    void SetUp() override { platform::testing::allowTestPeers(VX_BINARY_DIR); }
};

// Waits until the client holds a connection that the extension opened back.
inline bool waitForConnectionFromExtension(const SelvaneClient& client, std::chrono::milliseconds timeout = 10s) {
    return platform::dispatch::testing::eventually([&] { return client.connectionFromExtension() != nullptr; },
                                                   timeout);
}

// Sends a call through a service proxy and waits for its reply; false when none came in time.
inline bool executeAndWait(SelvaneXPCServiceProtocol& service, const std::string& commands,
                           std::chrono::milliseconds timeout = 10s) {
    auto replied = std::make_shared<Trace>();
    service.executeCommands(commands, [replied] { replied->add("replied"); });
    return replied->waitFor("replied", 1, timeout);
}

inline bool initializeAndWait(SelvaneXPCServiceProtocol& service, const std::string& options,
                              std::chrono::milliseconds timeout = 10s) {
    auto replied = std::make_shared<Trace>();
    service.initialize(options, [replied] { replied->add("replied"); });
    return replied->waitFor("replied", 1, timeout);
}

}  // namespace selvane_manager::testing
