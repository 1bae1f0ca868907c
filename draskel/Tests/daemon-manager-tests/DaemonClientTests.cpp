// The daemon's XPC client and service in one process: the handshake made anew by every connect, a daemon
// that is not there, and the service's start lines. (An interrupted daemon needs a daemon process of its
// own: see the Halvek process tests.)
#include <gtest/gtest.h>

#include <algorithm>

#include "draskel/Sources/daemon-manager/DaemonService.h"
#include "draskel/Sources/halvek/DaemonRegistry.h"
#include "draskel/Tests/daemon-manager-tests/TestClient.h"
#include "platform/log/Log.h"

namespace daemon_manager::testing {
namespace {

const std::string kService = "com.vx.test.halvek";

long countOf(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

class DaemonClientTest : public ::testing::Test {
protected:
    // A running service whose client manager is the daemon's registry.
    void startService(const std::string& name = kService) {
        broker = halvek::DaemonClientBroker::make();
        service = std::make_shared<DaemonService>(broker, name);
        service->startListener();
    }
    void TearDown() override {
        if (service) service->listener()->invalidate();
    }

    platform::log::Capture logs;
    std::shared_ptr<halvek::DaemonClientBroker> broker;
    std::shared_ptr<DaemonService> service;
};

TEST_F(DaemonClientTest, TheServiceLogsItsFourStartLinesInOrder) {
    startService();
    EXPECT_EQ(logs.systemLines(), (std::vector<std::string>{
                                      "Initializing XPC Listener: " + kService,
                                      "Initialized XPC Listener: " + kService,
                                      "Starting XPC Listener: " + kService,
                                      "Started  XPC Listener: " + kService,
                                  }));
}

// A service that could not bind its listener (the name taken by another listener, or unusable) says so in
// place of the line that says it started; the XPC layer's line gives the reason.
TEST_F(DaemonClientTest, AServiceWhoseListenerCannotBindLogsAFailureInPlaceOfTheStartedLine) {
    struct Case {
        const char* what;
        std::string name;
        bool taken;
    };
    for (const Case& c : {Case{"the name is taken", kService, true}, Case{"the name is unusable", "a/b", false}}) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<platform::xpc::Listener> holder;
        if (c.taken) holder = platform::xpc::Listener::machService(c.name);
        logs.clear();
        startService(c.name);
        EXPECT_FALSE(service->listener()->isValid());
        auto lines = logs.systemLines();
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[1].rfind("xpc: cannot listen on mach service \"" + c.name + "\": ", 0), 0u) << lines[1];
        lines.erase(lines.begin() + 1);
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "Initializing XPC Listener: " + c.name,
                             "Initialized XPC Listener: " + c.name,
                             "Starting XPC Listener: " + c.name,
                             "Failed to start XPC Listener: " + c.name,
                         }));
        service->listener()->invalidate();
    }
}

TEST_F(DaemonClientTest, EveryConnectMakesANewHandshakeAndTheDaemonRegistersEachClient) {
    startService();
    TestClient client(kService);
    ASSERT_TRUE(client.connectAndWait());
    auto first = client.client->connectionToDaemon();
    ASSERT_TRUE(first);
    ASSERT_TRUE(client.connectAndWait());
    EXPECT_NE(client.client->connectionToDaemon(), first);

    // The reply may overtake the client's accept of the connection back.
    ASSERT_TRUE(logs.waitUntil([](const std::vector<platform::log::Line>& lines) {
        return std::count_if(lines.begin(), lines.end(),
                             [](const platform::log::Line& l) { return l.text == "Daemon connected back!"; }) == 2;
    }));
    auto lines = logs.systemLines();
    EXPECT_EQ(countOf(lines, "Attempting to connect to mach service name: " + kService), 2);
    EXPECT_EQ(countOf(lines, "New connection to daemon!"), 2);
    EXPECT_EQ(broker->clients().size(), 2u);
    EXPECT_TRUE(client.client->connectionFromDaemon());

    // Both registrations are live: a broadcast reaches the client once through each.
    broker->triggerEvent("{\"callbackName\":\"probe\"}");
    EXPECT_TRUE(client.exported->waitForEvent("{\"callbackName\":\"probe\"}", 2));
    EXPECT_EQ(client.outcomes.trace->all(), (std::vector<std::string>{"withService", "withService"}));
}

TEST_F(DaemonClientTest, WithTheDaemonAbsentTheClientSaysUnavailableAndReportsTheError) {
    const std::string absent = "com.vx.test.absent";
    TestClient client(absent);
    client.connect();
    ASSERT_TRUE(client.outcomes.trace->waitFor("withError Daemon not available"));
    ASSERT_TRUE(client.outcomes.trace->waitFor("remote " + std::to_string(platform::xpc::kConnectionInvalid)));
    EXPECT_EQ(client.outcomes.trace->count("withService"), 0);

    auto lines = logs.systemLines();
    EXPECT_EQ(countOf(lines, "Attempting to connect to mach service name: " + absent), 1);
    EXPECT_EQ(countOf(lines, "Error Handler"), 1);
    EXPECT_EQ(countOf(lines, "Interruption Handler"), 0);
    EXPECT_FALSE(client.client->connectionToDaemon());
}

TEST_F(DaemonClientTest, AClientGoneBeforeItsOutcomesLeavesNothingBehind) {
    // The handlers hold the client weakly; its outcomes still arrive and nothing touches the freed client.
    auto outcomes = std::make_shared<Trace>();
    {
        auto client = DaemonClient::make(std::make_shared<platform::testing::RecordingClient<DaemonTag>>(), "com.vx.test.absent");
        client->connect(
            [outcomes](const DaemonRemoteError&) { outcomes->add("error"); },
            [outcomes](const StartedConnectionInfo& info) { outcomes->add(info.error() ? *info.error() : "service"); });
    }
    EXPECT_TRUE(outcomes->waitFor("Daemon not available"));
    EXPECT_TRUE(outcomes->waitFor("error"));
}

}  // namespace
}  // namespace daemon_manager::testing
