// The running daemon's client registry under load: clients that connect back and never read hold up no
// other client, one that leaves too many events unread is dropped with one log line, and thousands of
// connections that come and go without asking for anything leave nothing behind.
#include <algorithm>
#include <chrono>
#include <iostream>

#include "draskel/Tests/halvek-tests/HalvekTest.h"
#include "kestrane/Tests/selvane-manager-tests/NonReadingClient.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/testing/ConnectionChurn.h"
#include "platform/testing/ProcessUsage.h"
#include "platform/testing/WaitUntil.h"

namespace halvek::testing {
namespace {

using platform::testing::comesBackNear;
using platform::testing::MiB;
using platform::testing::processUsage;
using platform::testing::ProcessUsage;
using NonReadingClient = selvane_manager::testing::NonReadingClient<daemon_manager::DaemonTag>;

// `count` commands that switch scanning on and off in turn, starting with on: each stores a new state.
std::string scanningSwitches(int count) {
    std::vector<draskel_api::Command> list;
    for (int i = 0; i < count; ++i)
        list.push_back(i % 2 == 0 ? draskel_api::commandFrom(draskel_api::StartScanningPayload{})
                                  : draskel_api::commandFrom(draskel_api::StopScanningPayload{}));
    return HalvekTest::commands(list);
}

// The state events that those switches send, in their order.
std::vector<std::string> switchEvents(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(HalvekTest::stateEvent(i % 2 == 0, true));
    return out;
}

class DaemonClientRegistryTest : public HalvekTest {
protected:
    void TearDown() override { nonReaders_.clear(); }

    NonReadingClient& nonReader() {
        nonReaders_.push_back(std::make_unique<NonReadingClient>(kMachService));
        EXPECT_TRUE(nonReaders_.back()->connected()) << "a non-reading client did not complete the handshake";
        return *nonReaders_.back();
    }

    // A command that stores the state reaches the client as two state events. It leaves scanning as it
    // was, so that no scan operation runs meanwhile.
    static void expectServed(TestClient& client, const std::string& when) {
        SCOPED_TRACE(when);
        const auto before = client.exported->events().size();
        ASSERT_TRUE(client.execute(activateCommand()));
        EXPECT_TRUE(client.exported->waitUntilEvents(
            [&](const std::vector<std::string>& events) { return events.size() >= before + 2; }));
    }

    static void close(TestClient& client) {
        if (auto to = client.client->connectionToDaemon()) to->invalidate();
        if (auto from = client.client->connectionFromDaemon()) from->invalidate();
    }

    static long count(const HalvekProcess& daemon, const std::string& text) { return countOf(daemon.texts(), text); }
    static long countStarting(const HalvekProcess& daemon, const std::string& start) {
        auto texts = daemon.texts();
        return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(start, 0) == 0; });
    }

    std::vector<std::unique_ptr<NonReadingClient>> nonReaders_;
};

// State events are small: a non-reader's socket holds about 280, so 400 get each one stuck well before the
// last. The reading client gets every event, in order, while the non-readers still wait in their writes:
// their connections back are still open (a write waits 10 s before it gives up) and each has fewer messages
// than were sent.
TEST_F(DaemonClientRegistryTest, ClientsThatDoNotReadHoldUpNoReadingClient) {
    constexpr int kEvents = 400;
    auto daemon = start();
    for (int nonReaders : {0, 1, 3, 8}) {
        SCOPED_TRACE(std::to_string(nonReaders) + " non-reading clients");
        auto reader = connectedClient();
        for (int i = 0; i < nonReaders; ++i) nonReader();

        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(reader->execute(scanningSwitches(kEvents), 60s));
        EXPECT_TRUE(reader->exported->waitUntilEvents(
            [&](const std::vector<std::string>& events) { return events.size() >= kEvents; }, 120s));
        const auto took = std::chrono::steady_clock::now() - began;
        std::cout << "[ figures  ] " << kEvents << " state events beside " << nonReaders
                  << " non-reading clients reached the reading one in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;

        EXPECT_EQ(reader->exported->events(), switchEvents(kEvents));
        for (const auto& stuck : nonReaders_) {
            EXPECT_EQ(stuck->listener().closedByTheService(), 0u) << "the reading client waited for a write to give up";
            EXPECT_LT(stuck->listener().messagesWaiting(), static_cast<std::size_t>(kEvents));
        }
        nonReaders_.clear();
        close(*reader);
    }
    EXPECT_TRUE(daemon->running());
}

// With room for 10 events, a client that does not read is dropped once its socket is full and 10 more
// wait: one line names it, its connection back is closed, and nothing more is sent to it or logged for it.
// The reading client gets every event, and later ones too.
TEST_F(DaemonClientRegistryTest, AClientPastItsBacklogIsDroppedWithOneLogLine) {
    constexpr int kEvents = 400;
    auto daemon = start({"VX_CLIENT_EVENT_BACKLOG=10"});
    auto reader = connectedClient();
    NonReadingClient& stuck = nonReader();
    const std::string dropped = "Dropping client " + stuck.uuid() + ": it does not take its events (10 waiting)";

    ASSERT_TRUE(reader->execute(scanningSwitches(kEvents)));
    EXPECT_TRUE(daemon->waitForLine(dropped));
    EXPECT_TRUE(platform::testing::waitUntil([&] { return stuck.listener().closedByTheService() == 1; }));
    EXPECT_TRUE(reader->exported->waitUntilEvents(
        [&](const std::vector<std::string>& events) { return events.size() >= kEvents; }));
    EXPECT_EQ(reader->exported->events(), switchEvents(kEvents));
    expectServed(*reader, "after the drop");

    // Its failed events and its closed connection back say nothing more.
    EXPECT_EQ(count(*daemon, dropped), 1);
    EXPECT_EQ(countStarting(*daemon, "Ignoring Remote Object on Test Connection"), 0);
    EXPECT_EQ(count(*daemon, "No one is listening. Is the client running? connection cannot be established"), 0);
    EXPECT_EQ(count(*daemon, "Seems client proxy no longer exists for client: " + stuck.uuid() + "!"), 0);
}

// 5,000 connections, 100 open at a time, that never ask for the connection back, four times over, while a
// client is served: afterwards the daemon's memory, threads and descriptors are back near where they were,
// and a broadcast finds no client proxy of a connection that is gone.
TEST_F(DaemonClientRegistryTest, ThousandsOfConnectionsThatComeAndGoLeaveNothingBehind) {
    auto daemon = start();
    auto client = connectedClient();
    expectServed(*client, "before");
    platform::testing::expectChurnLeavesNothingBehind(
        platform::installation::settings().xpcFolder + "/" + kMachService,
        {daemon->pid(), [&](const std::string& when) { expectServed(*client, when); },
         [&] { return countStarting(*daemon, "Seems client proxy no longer exists"); },
         [&] { return daemon->running(); }});
}

}  // namespace
}  // namespace halvek::testing
