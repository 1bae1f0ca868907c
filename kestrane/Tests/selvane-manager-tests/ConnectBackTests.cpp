// The connect-back handshake between SelvaneClient and SelvaneService in one process, with a client manager
// that records what the service asks of it and exports a recording object, and the client's failure table:
// the service absent, killed after connecting, a second connect while connected, an old proxy's late error,
// and the extension connecting back twice.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrane/Sources/selvane-manager/SelvaneClient.h"
#include "kestrane/Sources/selvane-manager/SelvaneService.h"
#include "kestrane/Tests/selvane-manager-tests/ConnectBackTesting.h"
#include "platform/log/Log.h"

namespace selvane_manager::testing {
namespace {

using platform::xpc::Connection;
using platform::xpc::Endpoint;

// Serves one accepted connection: records each call in the manager's trace; connectBack connects back
// `connectBackTimes` times, says hello on each connection, then replies. `beforeConnectingBackAgain` runs
// between two connections back.
class RecordingService final : public SelvaneXPCServiceProtocol {
public:
    RecordingService(int index, std::shared_ptr<Trace> trace, int connectBackTimes,
                     std::function<void()> beforeConnectingBackAgain)
        : index_(index),
          trace_(std::move(trace)),
          connectBackTimes_(connectBackTimes),
          beforeConnectingBackAgain_(std::move(beforeConnectingBackAgain)) {}

    void uuid(std::function<void(std::string)> reply) override { reply("service " + std::to_string(index_)); }

    void connectBack(Endpoint endpoint, std::function<void()> reply) override {
        trace_->add("connectBack " + endpoint.name());
        for (int i = 0; i < connectBackTimes_; ++i) {
            if (i > 0 && beforeConnectingBackAgain_) beforeConnectingBackAgain_();
            auto connection = Connection::toEndpoint(endpoint);
            ClientTable<SelvaneTag>::useAsRemote(*connection);
            int back = static_cast<int>(backCount()) + 1;
            connection->setInvalidationHandler(
                [trace = trace_, back] { trace->add("back " + std::to_string(back) + " invalidated"); });
            connection->resume();
            {
                std::lock_guard lock(mutex_);
                back_.push_back(connection);
            }
            remote(connection).hello([trace = trace_, back] {
                trace->add("hello " + std::to_string(back) + " answered");
            });
        }
        reply();
    }

    void initialize(std::string optionsJson, std::function<void()> reply) override {
        trace_->add("initialize " + optionsJson);
        reply();
    }

    void executeCommands(std::string commandsJson, std::function<void()> reply) override {
        trace_->add("executeCommands " + commandsJson);
        reply();
    }

    // Sends an event on the n-th connection back (from 1).
    void sendEvent(std::size_t back, const std::string& event) {
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(mutex_);
            connection = back_.at(back - 1);
        }
        remote(connection).triggerEvent(event, [trace = trace_, event] { trace->add("event answered " + event); });
    }

    std::size_t backCount() {
        std::lock_guard lock(mutex_);
        return back_.size();
    }

    void invalidateAll() {
        std::lock_guard lock(mutex_);
        for (auto& c : back_) c->invalidate();
    }

private:
    ClientRemote<SelvaneTag> remote(const std::shared_ptr<Connection>& connection) {
        return ClientRemote<SelvaneTag>(connection->remoteObjectProxyWithErrorHandler(
            [trace = trace_](const platform::foundation::NSError& e) { trace->add("back error " + std::to_string(e.code)); }));
    }

    const int index_;
    const std::shared_ptr<Trace> trace_;
    const int connectBackTimes_;
    const std::function<void()> beforeConnectingBackAgain_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> back_;
};

class RecordingManager final : public SelvaneXPCClientManagerProtocol {
public:
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
    std::atomic<int> connectBackTimes{1};

    std::shared_ptr<SelvaneXPCServiceProtocol> createClientProxy(std::shared_ptr<Connection> connection) override {
        std::lock_guard lock(mutex_);
        auto service = std::make_shared<RecordingService>(static_cast<int>(services_.size()) + 1, trace,
                                                          connectBackTimes.load(), beforeConnectingBackAgain_);
        services_.push_back(service);
        accepted_.push_back(std::move(connection));
        trace->add("createClientProxy");
        return service;
    }

    // For the services made from now on.
    void setBeforeConnectingBackAgain(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        beforeConnectingBackAgain_ = std::move(action);
    }

    std::shared_ptr<RecordingService> service(std::size_t n) {
        std::lock_guard lock(mutex_);
        return services_.at(n - 1);
    }

    // What the end of the service's process would do to every connection it had.
    void dropEverything() {
        std::lock_guard lock(mutex_);
        for (auto& c : accepted_) c->invalidate();
        for (auto& s : services_) s->invalidateAll();
    }

private:
    std::mutex mutex_;
    std::function<void()> beforeConnectingBackAgain_;
    std::vector<std::shared_ptr<RecordingService>> services_;
    std::vector<std::shared_ptr<Connection>> accepted_;
};

class ConnectBackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Socket paths are short: a number per case keeps them apart when the cases share one process.
        static int cases = 0;
        name_ = "com.vx.test." + std::to_string(++cases);
        client_ = SelvaneClient::make(exported_, name_);
    }

    void TearDown() override {
        for (auto& service : services_) service->listener()->invalidate();
        for (auto& manager : managers_) manager->dropEverything();
        if (auto c = client_->connectionToExtension()) c->invalidate();
        if (auto c = client_->connectionFromExtension()) c->invalidate();
    }

    // A service on the test's mach service name, with a manager of its own.
    std::shared_ptr<RecordingManager> startService() {
        auto manager = std::make_shared<RecordingManager>();
        auto service = std::make_shared<SelvaneService>(manager, name_);
        service->startListener();
        managers_.push_back(manager);
        services_.push_back(service);
        return manager;
    }

    // The end of the latest service: no listener, every connection gone.
    void killService() {
        services_.back()->listener()->invalidate();
        managers_.back()->dropEverything();
    }

    // Connects and waits until the handshake with the manager's service has run on both sides; `handshakes`
    // counts this client's completed handshakes so far, this one included.
    void connectAndWaitForHandshake(const std::shared_ptr<RecordingManager>& manager, long handshakes = 1) {
        outcomes_.connect(*client_);
        ASSERT_TRUE(outcomes_.trace->waitFor("withService", handshakes));
        ASSERT_TRUE(manager->trace->waitFor("hello 1 answered"));
    }

    std::string name_;
    std::shared_ptr<RecordingClient> exported_ = std::make_shared<RecordingClient>();
    std::shared_ptr<SelvaneClient> client_;
    ConnectOutcomes outcomes_;
    std::vector<std::shared_ptr<RecordingManager>> managers_;
    std::vector<std::shared_ptr<SelvaneService>> services_;
};

TEST_F(ConnectBackTest, TheHandshakeConnectsBothWaysAndCarriesCommandsOutAndEventsBack) {
    platform::log::Capture logs;
    auto manager = startService();
    EXPECT_TRUE(logs.waitForSystemLine("Service Started, waiting for new connections"));

    connectAndWaitForHandshake(manager);
    EXPECT_EQ(manager->trace->all(),
              (std::vector<std::string>{"createClientProxy", "connectBack " + client_->endpoint().name(),
                                        "hello 1 answered"}));
    ASSERT_TRUE(exported_->trace->waitFor("hello"));
    EXPECT_TRUE(logs.waitForSystemLine("New connection to extension!"));
    EXPECT_TRUE(logs.waitForSystemLine("Extension connected back!"));
    EXPECT_NE(client_->connectionToExtension(), nullptr);
    // Held before the hello on it was served.
    EXPECT_NE(client_->connectionFromExtension(), nullptr);

    // Commands go out on the service proxy; each reply comes after its handling.
    auto service = outcomes_.service();
    ASSERT_TRUE(initializeAndWait(*service, R"({"ownerApplicationName":"Acme","currentTimestamp":1})"));
    ASSERT_TRUE(executeAndWait(*service, "[]"));
    EXPECT_EQ(manager->trace->count(R"(initialize {"ownerApplicationName":"Acme","currentTimestamp":1})"), 1);
    EXPECT_EQ(manager->trace->count("executeCommands []"), 1);

    // Events come back on the connection the service opened.
    manager->service(1)->sendEvent(1, R"({"callbackName":"onStateChange"})");
    ASSERT_TRUE(manager->trace->waitFor(R"(event answered {"callbackName":"onStateChange"})"));
    EXPECT_EQ(exported_->events(), std::vector<std::string>{R"({"callbackName":"onStateChange"})"});
    EXPECT_EQ(outcomes_.trace->all(), std::vector<std::string>{"withService"});
}

TEST_F(ConnectBackTest, WithTheServiceAbsentBothHandlersReportAndALaterConnectCompletesTheHandshake) {
    outcomes_.connect(*client_);
    // Both reports come for the one attempt, in an order that nobody promises.
    ASSERT_TRUE(outcomes_.trace->waitFor("withError Extension not available"));
    ASSERT_TRUE(outcomes_.trace->waitFor("remote " + std::to_string(platform::xpc::kConnectionInvalid)));
    EXPECT_EQ(outcomes_.trace->count("withService"), 0);
    EXPECT_EQ(client_->connectionToExtension(), nullptr);

    auto manager = startService();
    connectAndWaitForHandshake(manager);
    EXPECT_EQ(manager->trace->count("createClientProxy"), 1);
    EXPECT_EQ(manager->trace->count("connectBack " + client_->endpoint().name()), 1);
    EXPECT_NE(client_->connectionToExtension(), nullptr);
}

TEST_F(ConnectBackTest, AKilledServiceReportsACrashAndTheNextConnectRepeatsTheHandshakeWithTheSameEndpoint) {
    auto first = startService();
    connectAndWaitForHandshake(first);
    auto before = client_->connectionToExtension();
    const std::string endpoint = client_->endpoint().name();

    killService();
    ASSERT_TRUE(outcomes_.trace->waitFor("remote crashed"));
    // The reset runs before the handler is called.
    EXPECT_EQ(client_->connectionToExtension(), nullptr);

    auto second = startService();
    connectAndWaitForHandshake(second, 2);
    EXPECT_NE(client_->connectionToExtension(), nullptr);
    EXPECT_NE(client_->connectionToExtension(), before);
    // The listener kept running: the same endpoint is handed over again and the service reaches it.
    EXPECT_EQ(client_->endpoint().name(), endpoint);
    EXPECT_EQ(second->trace->count("connectBack " + endpoint), 1);
    EXPECT_TRUE(exported_->trace->waitFor("hello", 2));
}

TEST_F(ConnectBackTest, ASecondConnectWhileConnectedAnswersAtOnceFromTheSameConnection) {
    auto manager = startService();
    connectAndWaitForHandshake(manager);
    auto connection = client_->connectionToExtension();

    outcomes_.connect(*client_);
    // Answered inside connect, before it returned.
    EXPECT_EQ(outcomes_.trace->count("withService"), 2);
    EXPECT_EQ(client_->connectionToExtension(), connection);

    // The answer's proxy serves on the first handshake's connection: a call through it arrives after anything
    // else sent there, so a second connectBack would have been seen by now.
    ASSERT_TRUE(executeAndWait(*outcomes_.service(), R"([{"commandName":"startFiltering","payload":{}}])"));
    EXPECT_EQ(manager->trace->count(R"(executeCommands [{"commandName":"startFiltering","payload":{}}])"), 1);
    EXPECT_EQ(manager->trace->countStarting("connectBack "), 1);
    EXPECT_EQ(manager->trace->count("createClientProxy"), 1);
}

TEST_F(ConnectBackTest, AnOldProxysLateErrorEmptiesANewerConnectionAndTheNextConnectOpensAThird) {
    auto first = startService();
    connectAndWaitForHandshake(first);
    auto connectionA = client_->connectionToExtension();
    auto proxyA = outcomes_.service();

    killService();
    ASSERT_TRUE(outcomes_.trace->waitFor("remote crashed"));
    auto second = startService();
    connectAndWaitForHandshake(second, 2);
    auto connectionB = client_->connectionToExtension();
    auto proxyB = outcomes_.service();
    ASSERT_NE(connectionB, connectionA);

    // The service stops listening but keeps serving B. A call through A's proxy cannot reach it.
    services_.back()->listener()->invalidate();
    proxyA->executeCommands("[]", [] {});
    ASSERT_TRUE(outcomes_.trace->waitFor("remote " + std::to_string(platform::xpc::kConnectionInterrupted)));
    EXPECT_EQ(client_->connectionToExtension(), nullptr);
    // B was dropped by the client, not invalidated: it still carries calls.
    ASSERT_TRUE(executeAndWait(*proxyB, "[]"));
    EXPECT_EQ(second->trace->count("executeCommands []"), 1);

    auto third = startService();
    connectAndWaitForHandshake(third, 3);
    auto connectionC = client_->connectionToExtension();
    EXPECT_NE(connectionC, nullptr);
    EXPECT_NE(connectionC, connectionA);
    EXPECT_NE(connectionC, connectionB);
    EXPECT_EQ(third->trace->count("connectBack " + client_->endpoint().name()), 1);
}

TEST_F(ConnectBackTest, TheExtensionConnectingBackTwiceLeavesTheSecondConnectionAndInvalidatesNeither) {
    auto manager = startService();
    manager->connectBackTimes = 2;
    // The second connects back once the client holds the first, so that the two arrive in a known order.
    auto keptFirst = std::make_shared<std::promise<std::shared_ptr<Connection>>>();
    manager->setBeforeConnectingBackAgain([keptFirst, client = client_] {
        EXPECT_TRUE(waitForConnectionFromExtension(*client));
        keptFirst->set_value(client->connectionFromExtension());
    });
    connectAndWaitForHandshake(manager);
    ASSERT_TRUE(manager->trace->waitFor("hello 2 answered"));
    auto first = keptFirst->get_future();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    const std::shared_ptr<Connection> firstBack = first.get();
    ASSERT_NE(firstBack, nullptr);
    auto service = manager->service(1);

    // Both connections still carry events to the client.
    service->sendEvent(1, "one");
    service->sendEvent(2, "two");
    ASSERT_TRUE(manager->trace->waitFor("event answered one"));
    ASSERT_TRUE(manager->trace->waitFor("event answered two"));
    EXPECT_EQ(exported_->trace->count("event one"), 1);
    EXPECT_EQ(exported_->trace->count("event two"), 1);

    // The one the client keeps is the second, held before its hello was answered: ending it ends the service's
    // second connection back.
    ASSERT_NE(client_->connectionFromExtension(), firstBack);
    client_->connectionFromExtension()->invalidate();
    ASSERT_TRUE(manager->trace->waitFor("back 2 invalidated"));
    service->sendEvent(1, "one again");
    ASSERT_TRUE(manager->trace->waitFor("event answered one again"));
    EXPECT_EQ(manager->trace->count("back 1 invalidated"), 0);
}

// A service that could not bind its listener (the name taken by another listener, or unusable) says so in
// place of the line that says it started; the XPC layer's line gives the reason.
TEST_F(ConnectBackTest, AServiceWhoseListenerCannotBindLogsAFailureInPlaceOfTheStartedLine) {
    struct Case {
        const char* what;
        std::string name;
        bool taken;
    };
    for (const Case& c : {Case{"the name is taken", name_, true}, Case{"the name is unusable", "..", false}}) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<platform::xpc::Listener> holder;
        if (c.taken) holder = platform::xpc::Listener::machService(c.name);
        platform::log::Capture logs;
        auto service = std::make_shared<SelvaneService>(std::make_shared<RecordingManager>(), c.name);
        service->startListener();
        EXPECT_FALSE(service->listener()->isValid());
        auto lines = logs.systemLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("xpc: cannot listen on mach service \"" + c.name + "\": ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], "Service not started: cannot listen on mach service " + c.name);
    }
}

TEST_F(ConnectBackTest, TheServiceAsksTheManagerOnceForEveryConnection) {
    auto manager = startService();
    std::vector<std::shared_ptr<SelvaneClient>> clients;
    std::vector<std::unique_ptr<ConnectOutcomes>> outcomes;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(SelvaneClient::make(std::make_shared<RecordingClient>(), name_));
        outcomes.push_back(std::make_unique<ConnectOutcomes>());
        outcomes.back()->connect(*clients.back());
    }
    for (auto& o : outcomes) ASSERT_TRUE(o->trace->waitFor("withService"));
    EXPECT_EQ(manager->trace->count("createClientProxy"), 3);
    for (auto& c : clients)
        EXPECT_EQ(manager->trace->count("connectBack " + c->endpoint().name()), 1) << c->endpoint().name();
    for (auto& c : clients) c->connectionToExtension()->invalidate();
}

}  // namespace
}  // namespace selvane_manager::testing
