/*
 * Helpers for the daemon-client tests. Record is a mutex-guarded list of texts that tests wait on.
 * EventRecorder answers triggerEvent and hello by recording and replying. TestClient wraps a
 * DaemonClient: connect turns each outcome into a text in outcomes ("withService", "withError
 * ...", "DaemonCrashed" or "error <code>") and keeps the service proxy in shared state. call,
 * execute and initialize then send through that proxy and wait for its reply.
 */
#include "draskel/Tests/daemon-manager-tests/TestClient.h"

#include <algorithm>
#include <variant>

namespace daemon_manager::testing {

void Record::add(std::string text) {
    {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
    }
    // Notifies after the lock is released; every add wakes all waiters, and each rechecks its own
    // predicate.
    changed_.notify_all();
}

std::vector<std::string> Record::all() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

long Record::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return std::count(texts_.begin(), texts_.end(), text);
}

bool Record::waitUntil(const std::function<bool(const std::vector<std::string>&)>& predicate,
                       std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any waiting, so a condition already met returns true at
    // once. The result is false only if the timeout passes with it still unmet.
    return changed_.wait_for(lock, timeout, [&] { return predicate(texts_); });
}

// times counts all occurrences, not new ones: waitFor("withService", 2) is true once two are
// recorded, including those from before the call.
bool Record::waitFor(const std::string& text, long times, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&](const std::vector<std::string>& texts) { return std::count(texts.begin(), texts.end(), text) >= times; },
        timeout);
}

void EventRecorder::triggerEvent(std::string eventJson, std::function<void()> reply) {
    events.add(std::move(eventJson));
    // The event is recorded before the reply runs, so anyone woken by the reply already sees it in
    // events.
    reply();
}

void EventRecorder::hello(std::function<void()> reply) { reply(); }

TestClient::TestClient(std::string machServiceName)
    : client(DaemonClient::make(recorder, std::move(machServiceName))) {}

void TestClient::connect() {
    // The handlers capture copies of outcomes and shared_ rather than this, so outcomes arriving
    // after the TestClient is gone do not touch it.
    auto outcomes = this->outcomes;
    auto shared = shared_;
    client->connect(
        [outcomes](const DaemonRemoteError& error) {
            // A ConnectionFailureError gets the same text HalvekBackEnd::describe gives it; every
            // other error is read as an xpc::Error and recorded with its code.
            if (std::holds_alternative<ConnectionFailureError>(error))
                outcomes->add("DaemonCrashed");
            else
                outcomes->add("error " + std::to_string(std::get<platform::xpc::Error>(error).code));
        },
        [outcomes, shared](const StartedConnectionInfo& info) {
            if (const auto* service = info.service()) {
                {
                    std::lock_guard lock(shared->mutex);
                    // The proxy is stored before withService is recorded, so a waiter woken by
                    // withService finds it through service().
                    shared->service = *service;
                }
                outcomes->add("withService");
            } else {
                // Records the error text, e.g. "withError Daemon not available" when no daemon
                // listens on the name.
                outcomes->add("withError " + *info.error());
            }
        });
}

bool TestClient::connectAndWait(std::chrono::milliseconds timeout) {
    // Counting first means the wait needs one more withService than before: with one already
    // recorded it waits for two, so an earlier connect cannot satisfy it.
    long before = outcomes->count("withService");
    connect();
    return outcomes->waitFor("withService", before + 1, timeout);
}

std::shared_ptr<DaemonXPCServiceProtocol> TestClient::service() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->service;
}

bool TestClient::call(const std::function<void(DaemonXPCServiceProtocol&, std::function<void()>)>& send,
                      std::chrono::milliseconds timeout) {
    auto service = this->service();
    // False at once when no connect has produced a service yet.
    if (!service) return false;
    // A fresh Record per call, held by the reply, so a reply that comes after the timeout still
    // has somewhere to write.
    auto replied = std::make_shared<Record>();
    send(*service, [replied] { replied->add("replied"); });
    return replied->waitFor("replied", 1, timeout);
}

bool TestClient::execute(const std::string& commandsJson, std::chrono::milliseconds timeout) {
    return call([&](DaemonXPCServiceProtocol& s,
                    std::function<void()> reply) { s.executeCommands(commandsJson, std::move(reply)); },
                timeout);
}

bool TestClient::initialize(const std::string& optionsJson, std::chrono::milliseconds timeout) {
    return call(
        [&](DaemonXPCServiceProtocol& s, std::function<void()> reply) { s.initialize(optionsJson, std::move(reply)); },
        timeout);
}

}  // namespace daemon_manager::testing
