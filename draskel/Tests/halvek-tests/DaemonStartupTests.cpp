// Halvek in a process of its own: its start-up, the commands that change its stored state, the scans they
// ask for, and a restart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "draskel/Tests/halvek-tests/HalvekTest.h"
#include "platform/log/Log.h"
#include "platform/testing/TemporaryFolder.h"

namespace halvek::testing {
namespace {

// Logged when an operation runs while the stored state has isScanning false. The tests treat it as
// the sign that an operation ran and did nothing.
const std::string kSkipLine = "Skipping Scan: isScanning set to false";
const std::string kCompletedLine = "Scan Operation Completed";

class DaemonStartupTest : public HalvekTest {};

TEST_F(DaemonStartupTest, AFirstStartLogsItsStepsInOrderOnTheMainThreadAndItsFirstOperationSkips) {
    // The prefix set here reappears in the queue label checked below, with
    // ".process-scanning.scan-operations" appended.
    auto daemon = start({"VX_SCAN_QUEUE_LABEL_PREFIX=org.example.halvek-test"});
    ASSERT_TRUE(daemon->waitForLine(kSkipLine));
    const std::string stored = stateEvent(false, false);
    // On a first start both state reads find nothing. The state that is then stored reads back as
    // the all-false event, and only after that does the XPC listener start; any change to this
    // order breaks the equality.
    EXPECT_EQ(daemon->mainThreadTexts(), (std::vector<std::string>{
                                             "State Changed!",
                                             "No State Exists, returning default state",
                                             "No State Exists, returning default state",
                                             "State Changed!",
                                             "Some state already exists: " + stored,
                                             "Initializing XPC Listener: " + kMachService,
                                             "Initialized XPC Listener: " + kMachService,
                                             "Starting XPC Listener: " + kMachService,
                                             "Started  XPC Listener: " + kMachService,
                                             "Waiting...",
                                         }));
    auto texts = daemon->texts();
    EXPECT_GE(indexOf(texts, "Operation started on queue org.example.halvek-test.process-scanning.scan-operations"), 0);
    // Nothing was stored, so isScanning is false and the first operation skips instead of
    // completing.
    EXPECT_EQ(countOf(texts, kCompletedLine), 0);
}

TEST_F(DaemonStartupTest, ActivateNativeServiceGivesEveryClientTheSameStateTwice) {
    // The stored state has scanning on and the native service off. Activating turns availability
    // on and keeps scanning, which gives stateEvent(true, true).
    storeState(true, false);
    auto daemon = start();
    auto first = connectedClient();
    auto second = connectedClient();
    ASSERT_TRUE(first->execute(activateCommand()));
    const std::string expected = stateEvent(true, true);
    for (TestClient* client : {first.get(), second.get()}) {
        // Every client must receive the same event twice, though only one activate command is sent
        // and logged once below.
        ASSERT_TRUE(client->exported->waitForEvent(expected, 2));
        EXPECT_EQ(client->exported->events(), (std::vector<std::string>{expected, expected}));
    }
    EXPECT_TRUE(daemon->waitForLine("Client called activate native service!"));
    EXPECT_EQ(countOf(daemon->texts(), "Client called activate native service!"), 1);
}

TEST_F(DaemonStartupTest, StartScanningReachesEveryClientAndRunsAScan) {
    // An empty signatures file, so the scan has a file to read with no entries in it.
    writeSignatures("");
    auto daemon = start();
    // Waiting for the skip first means the scheduled operation has already passed. The completion
    // awaited below can then only come from the scan that startScanning asks for.
    ASSERT_TRUE(daemon->waitForLine(kSkipLine));
    auto first = connectedClient();
    auto second = connectedClient();
    ASSERT_TRUE(second->execute(startScanningCommand()));
    for (TestClient* client : {first.get(), second.get()})
        EXPECT_TRUE(client->exported->waitForEvent(stateEvent(true, true))) << "a client missed the new state";
    ASSERT_TRUE(daemon->waitForLine(kCompletedLine));
    auto texts = daemon->texts();
    // indexOf gives -1 for a missing line, so a missing startScanning line also passes this check.
    // A missing completion line cannot pass, because it was asserted above.
    EXPECT_LT(indexOf(texts, "Client called startScanning!"), indexOf(texts, kCompletedLine));
    EXPECT_GE(indexOf(texts, "QLD Controller: hvkcpp_scanner_scan_memory"), 0);
}

TEST_F(DaemonStartupTest, ADaemonThatWasScanningScansAgainAtOnceAfterARestart) {
    auto daemon = start();
    auto client = connectedClient();
    ASSERT_TRUE(client->execute(startScanningCommand()));
    ASSERT_TRUE(daemon->waitForLine(kCompletedLine));
    daemon->kill();

    daemon = start();
    // No client connects after the restart, so the completed scan comes only from the stored
    // state.
    ASSERT_TRUE(daemon->waitForLine(kCompletedLine)) << "no scan without a client";
    auto main = daemon->mainThreadTexts();
    ASSERT_GE(main.size(), 5u);
    // Positions 2 and 4 are the two state reads in the start-up order shown in the first test. The
    // first read finds the stored (true, true); the second shows that start-up stored availability
    // as false while keeping scanning.
    EXPECT_EQ(main[2], "Some state already exists: " + stateEvent(true, true));
    EXPECT_EQ(main[4], "Some state already exists: " + stateEvent(true, false));
    EXPECT_EQ(countOf(daemon->texts(), kSkipLine), 0);
}

TEST_F(DaemonStartupTest, InitializeOnlyLogsItsOptions) {
    auto daemon = start();
    auto client = connectedClient();
    // Only currentTimestamp is given, so the owner application name is logged as nil.
    ASSERT_TRUE(client->initialize(R"({"currentTimestamp":7})"));
    ASSERT_TRUE(
        daemon->waitForLine("Client called initialize: InitOptions(ownerApplicationName: nil, currentTimestamp: 7)"));
    ASSERT_TRUE(client->execute(activateCommand()));
    // The first event after the initialisation is activate's: the initialisation sent none.
    ASSERT_TRUE(client->exported->waitForEvent(stateEvent(false, true)));
    EXPECT_EQ(client->exported->events().front(), stateEvent(false, true));
    // Three "State Changed!" lines: the two that start-up logs (see the first test) and one from
    // activate. Initialize adds none.
    EXPECT_TRUE(daemon->waitForLine("State Changed!", 3));
    EXPECT_EQ(countOf(daemon->texts(), "State Changed!"), 3);
}

// A TCP listener on the loopback that takes connections and answers nothing until it is closed: an
// update server that holds the scan operation in its download step for as long as the test wants.
class HeldServer {
public:
    HeldServer() {
        // Close-on-exec keeps the listening socket out of the daemon process that the test starts
        // by exec.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port stays 0 from the zero-initialised address, so bind picks a free port, and
        // getsockname reads it back into `address`.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on the loopback");
        port_ = ntohs(address.sin_port);
    }
    ~HeldServer() { release(); }
    // The scheme is https, but no byte is ever answered, so the daemon's download waits until
    // release closes the sockets.
    std::string address() const { return "https://127.0.0.1:" + std::to_string(port_) + "/sig64bit"; }
    // Waits for a connection; false on time-out.
    bool waitForConnection(std::chrono::milliseconds timeout = 30s) {
        pollfd p{fd_, POLLIN, 0};
        // A time-out (0) or a poll error (-1) both give false without accepting.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        accepted_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return accepted_ >= 0;
    }
    // Closes everything: the held download fails at once.
    void release() {
        if (accepted_ >= 0) ::close(accepted_);
        if (fd_ >= 0) ::close(fd_);
        // Resetting both to -1 makes release harmless when the destructor calls it again.
        accepted_ = fd_ = -1;
    }

private:
    int fd_ = -1;
    int accepted_ = -1;
    int port_ = 0;
};

TEST_F(DaemonStartupTest, StopScanningWhileAnOperationRunsLetsItCompleteAndTheNextOneSkips) {
    HeldServer updates;
    // This entry is appended after the fixture's default update address and replaces it.
    auto daemon = start({"VX_UPDATE_SERVER_ADDRESS=" + updates.address()});
    ASSERT_TRUE(daemon->waitForLine(kSkipLine));
    auto client = connectedClient();
    ASSERT_TRUE(client->execute(startScanningCommand()));
    // A connection proves the operation has reached its download step while scanning was on.
    ASSERT_TRUE(updates.waitForConnection()) << "the operation never reached its update";

    // The operation is held in its download: the new state still goes out at once.
    ASSERT_TRUE(client->execute(stopScanningCommand()));
    ASSERT_TRUE(client->exported->waitForEvent(stateEvent(false, true)));
    // The operation is still held in its download, so no completion has been logged yet.
    EXPECT_EQ(countOf(daemon->texts(), kCompletedLine), 0);

    updates.release();
    // The predicate needs a skip line after the first completed line. With no completion yet,
    // find_if returns end and any_of gives false.
    ASSERT_TRUE(daemon->waitUntil([](const std::vector<LogLine>& lines) {
        auto completed =
            std::find_if(lines.begin(), lines.end(), [](const LogLine& l) { return l.text == kCompletedLine; });
        return std::any_of(completed, lines.end(), [](const LogLine& l) { return l.text == kSkipLine; });
    })) << "no skipped operation after the running one";
    auto texts = daemon->texts();
    EXPECT_EQ(countOf(texts, kCompletedLine), 1);
    // Stop was logged before the completion, so the operation that was running when stop arrived
    // still finished; only the next one skipped.
    EXPECT_LT(indexOf(texts, "Client called stopScanning!"), indexOf(texts, kCompletedLine));
}

TEST_F(DaemonStartupTest, AnInterruptedDaemonGivesItsClientDaemonCrashed) {
    // Captures the log of the test process itself, where the client's interruption handler writes.
    platform::log::Capture logs;
    auto daemon = start();
    auto client = connectedClient();
    daemon->kill();
    ASSERT_TRUE(client->outcomes.trace->waitFor("remote crashed"));
    EXPECT_TRUE(logs.waitForSystemLine("Interruption Handler"));
    EXPECT_FALSE(client->client->connectionToDaemon());
    // The client reports the crash through the "remote crashed" trace, not as a daemon that is not
    // available.
    EXPECT_EQ(client->outcomes.trace->count("withError Daemon not available"), 0);
}

TEST_F(DaemonStartupTest, WithoutAMachServiceNameTheDaemonStillScansOnItsSchedule) {
    std::string bundle = copyOfBundle();
    // The Info.plist gives PMDaemonMachServiceName an integer instead of a string, so the daemon
    // finds no service name.
    platform::testing::writeFile(bundle + "/Contents/Info.plist",
                                 R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>)" +
                                     kLaunchLabel +
                                     R"(</string><key>PMDaemonMachServiceName</key><integer>7</integer></dict></plist>
)");
    // Scanning is stored as on, so operations run on their schedule without any client command.
    storeState(true, true);
    auto daemon =
        startWith(HalvekProcess::Options{bundle, environment({"VX_PEER_EXECUTABLE_FOLDERS=" + bundle}), std::nullopt});
    ASSERT_TRUE(daemon->waitForLine(kCompletedLine));
    auto texts = daemon->texts();
    EXPECT_EQ(countOf(texts, "Initializing XPC Listener: " + kMachService), 0);
    EXPECT_GE(
        indexOf(texts, "The daemon's Info.plist has no text under PMDaemonMachServiceName: no XPC service is started"),
        0);
    // The daemon keeps running without an XPC listener, and startWith still saw it log
    // "Waiting...".
    EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace halvek::testing
