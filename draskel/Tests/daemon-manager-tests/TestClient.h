// Test support: a DaemonClient whose outcomes and received events are recorded, and helpers that wait on
// them with time-outs, so that a fault shows as a failed check rather than a hung test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "draskel/Sources/daemon-manager/DaemonClient.h"

namespace daemon_manager::testing {

using namespace std::chrono_literals;

// An ordered record of texts from any thread that a test can wait on.
class Record {
public:
    void add(std::string text);
    std::vector<std::string> all() const;
    long count(const std::string& text) const;
    // Waits until the texts as a whole satisfy the predicate.
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& predicate,
                   std::chrono::milliseconds timeout = 20s) const;
    // Waits until `text` has been recorded `times` times.
    bool waitFor(const std::string& text, long times = 1, std::chrono::milliseconds timeout = 20s) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> texts_;
};

// The object a client serves to the daemon: records every event text.
class EventRecorder final : public DaemonXPCClientProtocol {
public:
    void triggerEvent(std::string eventJson, std::function<void()> reply) override;
    void hello(std::function<void()> reply) override;

    Record events;
};

class TestClient {
public:
    explicit TestClient(std::string machServiceName);

    // Starts a connect; its outcomes are recorded as "withService", "withError <text>", "DaemonCrashed" and
    // "error <code>".
    void connect();
    // Connects and waits for this connect's "withService".
    bool connectAndWait(std::chrono::milliseconds timeout = 20s);
    // The service of the latest "withService"; null before the first.
    std::shared_ptr<DaemonXPCServiceProtocol> service() const;

    // Through the latest service; true once the daemon has replied.
    bool execute(const std::string& commandsJson, std::chrono::milliseconds timeout = 20s);
    bool initialize(const std::string& optionsJson, std::chrono::milliseconds timeout = 20s);

    const std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
    const std::shared_ptr<Record> outcomes = std::make_shared<Record>();
    const std::shared_ptr<DaemonClient> client;

private:
    bool call(const std::function<void(DaemonXPCServiceProtocol&, std::function<void()>)>& send,
              std::chrono::milliseconds timeout);

    struct Shared {
        std::mutex mutex;
        std::shared_ptr<DaemonXPCServiceProtocol> service;
    };
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace daemon_manager::testing
