// The running extension's client registry under load: clients that connect back and never read hold up no
// other client, one that leaves too many events unread is dropped with one log line, and thousands of
// connections that come and go without asking for anything leave nothing behind.
#include <algorithm>
#include <chrono>
#include <iostream>

#include "kestrane/Tests/selvane-integration-tests/RunningExtension.h"
#include "kestrane/Tests/selvane-manager-tests/NonReadingClient.h"
#include "platform/testing/ConnectionChurn.h"
#include "platform/testing/ProcessUsage.h"
#include "platform/testing/WaitUntil.h"

namespace selvane::testing {
namespace {

using platform::testing::comesBackNear;
using platform::testing::MiB;
using platform::testing::processUsage;
using platform::testing::ProcessUsage;
using NonReadingClient = selvane_manager::testing::NonReadingClient<selvane_manager::SelvaneTag>;

// `count` commands that each store a new list of blocked categories: "<tag>-<i>" and a filler that makes
// the state event about `bytes` long.
std::string categoryChanges(const std::string& tag, int count, std::size_t bytes) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) {
        if (i) list += ",";
        list += R"({"commandName":"setBlockedCategories","payload":{"categories":[")" + tag + "-" + std::to_string(i) +
                R"(",")" + std::string(bytes, 'f') + R"("]}})";
    }
    return list + "]";
}

// The numbers i of the "<tag>-<i>" state events that the client has received, in the order received.
std::vector<int> received(const TestClient& client, const std::string& tag) {
    std::vector<int> out;
    const std::string mark = "\"" + tag + "-";
    for (const std::string& event : client.exported->events()) {
        auto at = event.find(mark);
        if (at != std::string::npos) out.push_back(std::stoi(event.substr(at + mark.size())));
    }
    return out;
}

std::vector<int> zeroTo(int count) {
    std::vector<int> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = i;
    return out;
}

class ExtensionClientRegistryTest : public RunningExtension {
protected:
    void TearDown() override {
        nonReaders_.clear();
        RunningExtension::TearDown();
    }

    NonReadingClient& nonReader() {
        nonReaders_.push_back(std::make_unique<NonReadingClient>(kMachService));
        EXPECT_TRUE(nonReaders_.back()->connected()) << "a non-reading client did not complete the handshake";
        return *nonReaders_.back();
    }

    // A command that changes the stored state reaches the client as a state event.
    void expectServed(TestClient& client, const std::string& when) {
        SCOPED_TRACE(when);
        const std::string category = "served-" + std::to_string(++served_);
        ASSERT_TRUE(executeAndWait(client.service(), R"([{"commandName":"setBlockedCategories","payload":)"
                                                     R"({"categories":[")" + category + R"("]}}])"));
        EXPECT_TRUE(client.exported->trace->waitUntilCount(
            [&](const std::string& e) { return e.find("\"" + category + "\"") != std::string::npos; }, 1));
    }

    void closeClient(TestClient& client) {
        if (auto to = client.client->connectionToExtension()) to->invalidate();
        if (auto from = client.client->connectionFromExtension()) from->invalidate();
    }

    std::vector<std::unique_ptr<NonReadingClient>> nonReaders_;
    int served_ = 0;
};

// Events of about 16 KiB: a non-reader's socket holds a dozen, so each one is stuck well before the last.
// The reading client gets every event, in order, while the non-readers still wait in their writes: their
// connections back are still open (a write waits 10 s before it gives up) and each has far fewer messages
// than were sent.
TEST_F(ExtensionClientRegistryTest, ClientsThatDoNotReadHoldUpNoReadingClient) {
    constexpr int kEvents = 40;
    start();
    for (int nonReaders : {0, 1, 3, 8}) {
        SCOPED_TRACE(std::to_string(nonReaders) + " non-reading clients");
        const std::string tag = "burst" + std::to_string(nonReaders);
        TestClient& reader = connect();
        for (int i = 0; i < nonReaders; ++i) nonReader();

        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(executeAndWait(reader.service(), categoryChanges(tag, kEvents, 16 * 1024), 60s));
        EXPECT_TRUE(reader.exported->trace->waitUntilCount(
            [&](const std::string& e) { return e.find("\"" + tag + "-") != std::string::npos; }, kEvents,
            std::chrono::seconds(120)));
        const auto took = std::chrono::steady_clock::now() - began;
        std::cout << "[ figures  ] " << kEvents << " events of 16 KiB beside " << nonReaders
                  << " non-reading clients reached the reading one in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;

        EXPECT_EQ(received(reader, tag), zeroTo(kEvents));
        for (const auto& stuck : nonReaders_) {
            EXPECT_EQ(stuck->listener().closedByTheService(), 0u) << "the reading client waited for a write to give up";
            EXPECT_LT(stuck->listener().messagesWaiting(), static_cast<std::size_t>(kEvents));
        }
        nonReaders_.clear();
        closeClient(reader);
    }
    EXPECT_TRUE(extension_->running());
}

// With room for 10 events, a client that does not read is dropped once its socket is full and 10 more
// wait: one line names it, its connection back is closed, and nothing more is sent to it or logged for it.
// The reading client gets every event, and later ones too.
TEST_F(ExtensionClientRegistryTest, AClientPastItsBacklogIsDroppedWithOneLogLine) {
    constexpr int kEvents = 40;
    start(extensionExecutable(), {"VX_CLIENT_EVENT_BACKLOG=10"});
    TestClient& reader = connect();
    NonReadingClient& stuck = nonReader();
    const std::string dropped = "Dropping client " + stuck.uuid() + ": it does not take its events (10 waiting)";

    ASSERT_TRUE(executeAndWait(reader.service(), categoryChanges("over", kEvents, 16 * 1024)));
    EXPECT_TRUE(extension_->waitForLine(dropped));
    EXPECT_TRUE(platform::testing::waitUntil([&] { return stuck.listener().closedByTheService() == 1; }));
    EXPECT_TRUE(reader.exported->trace->waitUntilCount(
        [&](const std::string& e) { return e.find("\"over-") != std::string::npos; }, kEvents));
    EXPECT_EQ(received(reader, "over"), zeroTo(kEvents));
    expectServed(reader, "after the drop");

    // Its failed events and its closed connection back say nothing more.
    EXPECT_EQ(extension_->count(dropped), 1);
    EXPECT_EQ(extension_->countStarting("Ignoring Remote Object on Test Connection"), 0);
    EXPECT_EQ(extension_->count("No one is listening. Is the client running? connection cannot be established"), 0);
    EXPECT_EQ(extension_->count("Seems client proxy no longer exists for client: " + stuck.uuid() + "!"), 0);
}

// 5,000 connections, 100 open at a time, that never ask for the connection back, four times over, while a
// client is served: afterwards the extension's memory, threads and descriptors are back near where they
// were, and a broadcast finds no client proxy of a connection that is gone.
TEST_F(ExtensionClientRegistryTest, ThousandsOfConnectionsThatComeAndGoLeaveNothingBehind) {
    start();
    TestClient& client = connect();
    expectServed(client, "before");
    platform::testing::expectChurnLeavesNothingBehind(
        platform::installation::settings().xpcFolder + "/" + kMachService,
        {extension_->pid(), [&](const std::string& when) { expectServed(client, when); },
         [&] { return extension_->countStarting("Seems client proxy no longer exists"); },
         [&] { return extension_->running(); }});
}

}  // namespace
}  // namespace selvane::testing
