// Halvek scanning for real: the engine and the update library from its bundle, processes of this test as
// the findings. Signature files list only executables made for the test, and a test ends only processes
// that it started.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "draskel/Tests/halvek-tests/HalvekTest.h"
#include "outside/scan-engine/ScanEngineBuilds.h"
#include "outside/scan-engine/ScanTarget.h"
#include "outside/url-status-service/UrlStatusServer.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/WaitUntil.h"

namespace halvek::testing {
namespace {

namespace fs = std::filesystem;
using outside::scan_engine::ScanTarget;

const std::string kCompletedLine = "Scan Operation Completed";

class DaemonScanTest : public HalvekTest {
protected:
    platform::testing::TemporaryFolder targets{"vx-halvek-targets"};
};

TEST_F(DaemonScanTest, AnInfectedProcessIsEndedAndEveryConnectedClientHearsOfIt) {
    ScanTarget target(targets.path(), "infected-target");
    writeSignatures(target.signatureLine(3, 0, "Test.Virus") + "\n");
    auto daemon = start();
    auto first = connectedClient();
    auto second = connectedClient();
    ASSERT_TRUE(first->execute(startScanningCommand()));

    EXPECT_EQ(target.waitForEnd(30s), SIGTERM);
    const std::string event = blockedEvent(target.path(), "virus name Test.Virus");
    for (TestClient* client : {first.get(), second.get()})
        EXPECT_TRUE(client->exported->waitForEvent(event)) << "a client missed the finding";
    EXPECT_TRUE(daemon->waitForLine("Received: description " + target.path() + ",reason virus name Test.Virus"));
}

TEST_F(DaemonScanTest, AnUpdateBeforeTheScanFindsAProcessListedOnlyInTheNewFile) {
    ScanTarget target(targets.path(), "updated-target");
    const std::string served = target.signatureLine(3, 0, "Test.Update") + "\n";
    outside::url_status_service::UrlStatusServer server;
    platform::testing::writeFile(server.staticFolder() / "sig64bit", served);
    writeSignatures("");
    auto daemon =
        start({"VX_UPDATE_SERVER_ADDRESS=https://" + server.host() + "/sig64bit", "VX_CA_FILE=" + server.caFile()});
    auto client = connectedClient();
    ASSERT_TRUE(client->execute(startScanningCommand()));

    EXPECT_EQ(target.waitForEnd(30s), SIGTERM);
    EXPECT_TRUE(client->exported->waitForEvent(blockedEvent(target.path(), "virus name Test.Update")));
    ASSERT_TRUE(daemon->waitForLine(kCompletedLine));
    // Found by the operation that brought the file, the first that scanned at all.
    auto texts = daemon->texts();
    long found = indexOf(texts, "Received: description " + target.path() + ",reason virus name Test.Update");
    ASSERT_GE(found, 0);
    EXPECT_LT(found, indexOf(texts, kCompletedLine));
    EXPECT_LT(indexOf(texts, "QLD Controller: UpdateSigs: Update started"), found);
    EXPECT_EQ(platform::testing::readFile(signaturesFolder() + "/signatures.txt"), served);
}

// A server that sends two bytes a second holds the signature download; the scan behind it must not wait for
// it. The served file would take over a minute, the deadline is two seconds.
class TricklingUpdateTest : public DaemonScanTest {
protected:
    void SetUp() override {
        DaemonScanTest::SetUp();
        platform::testing::writeFile(server.staticFolder() / "sig64bit",
                                     std::string(64, 'c') + " 3 0 Never.Arrives\n" + std::string(64, 'd') +
                                         " 3 0 Never.Arrives\n");
        server.trickleStaticFiles(2);
    }
    std::vector<std::string> updateFrom(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> e{"VX_UPDATE_SERVER_ADDRESS=https://" + server.host() + "/sig64bit",
                                   "VX_CA_FILE=" + server.caFile()};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
    outside::url_status_service::UrlStatusServer server;
};

TEST_F(TricklingUpdateTest, ADownloadPastItsDeadlineIsStoppedAndTheScanRunsWithTheSignaturesItHas) {
    ScanTarget target(targets.path(), "listed-target");
    const std::string installed = target.signatureLine(3, 0, "Test.Virus") + "\n";
    writeSignatures(installed);
    auto daemon = start(updateFrom({"VX_UPDATE_DEADLINE_SECONDS=2"}));
    auto client = connectedClient();
    ASSERT_TRUE(client->execute(startScanningCommand()));

    EXPECT_EQ(target.waitForEnd(30s), SIGTERM);
    ASSERT_TRUE(daemon->waitForLine(kCompletedLine));
    auto texts = daemon->texts();
    const long failed = indexOf(texts, "QLD Controller: Failed to perform update: 9");
    const long said = indexOf(texts, "QLD Controller: UpdateSigs: The signature download did not end within its "
                                     "deadline of 2 seconds and was stopped; the scan goes on with the signatures "
                                     "already installed");
    const long found = indexOf(texts, "Received: description " + target.path() + ",reason virus name Test.Virus");
    ASSERT_GE(failed, 0);
    EXPECT_EQ(said, failed + 1);
    EXPECT_LT(said, found);
    EXPECT_EQ(platform::testing::readFile(signaturesFolder() + "/signatures.txt"), installed);
}

TEST_F(TricklingUpdateTest, StopScanningStopsTheDownloadAndTheScanBehindIt) {
    ScanTarget target(targets.path(), "listed-target");
    writeSignatures(target.signatureLine(3, 0, "Test.Virus") + "\n");
    auto daemon = start(updateFrom());  // the default deadline: minutes
    auto client = connectedClient();
    ASSERT_TRUE(client->execute(startScanningCommand()));
    // Requests are recorded before they are answered: from then on the file trickles.
    ASSERT_TRUE(platform::testing::waitUntil([&] { return !server.requests().empty(); }, 30s));
    ASSERT_TRUE(client->execute(stopScanningCommand()));

    ASSERT_TRUE(daemon->waitForLine(kCompletedLine, 1, 30s));
    auto texts = daemon->texts();
    const long stopping = indexOf(texts, "Stopping the running scan operation: scanning was switched off");
    const long failed = indexOf(texts, "QLD Controller: Failed to perform update: 9");
    ASSERT_GE(stopping, 0);
    EXPECT_LT(stopping, failed);
    EXPECT_EQ(indexOf(texts, "QLD Controller: UpdateSigs: The signature download was stopped: scanning was "
                             "switched off or the daemon is ending"),
              failed + 1);
    EXPECT_GT(indexOf(texts, "Scan operation stopped: the rest of it is skipped"), failed);
    EXPECT_EQ(indexOf(texts, "QLD Controller: hvkcpp_scanner_scan_memory"), -1);
    EXPECT_EQ(target.finish(), 0) << "the target was never signalled";
}

// The daemon runs as an unprivileged user from a copy of its bundle whose engine also reports listed
// process identifiers: pid 0, pid 1, the daemon's own and a process of this test (root's), which that user
// may not signal. Run so, even a fault could not signal init or another user's process.
TEST_F(DaemonScanTest, ItNeverSignalsItselfPidZeroOrOneAndOnlyLogsAProcessItMayNotSignal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
    constexpr uid_t nobody = 65534;

    // The bundle stays root's, outside the root that the daemon's user owns: this test's own peer check
    // accepts the daemon only from an executable that nobody but root can change.
    std::string bundle = copyOfBundle(root + "-bundle");
    fs::copy_file(outside::scan_engine::scanEngineReportPidsLibrary(),
                  bundle + "/Contents/Library/ql-redist/mac-10.7-x86_64/libqlscan.dylib",
                  fs::copy_options::overwrite_existing);
    writeSignatures("");
    // The daemon's user owns its root and the XPC folder, and may pass through the test's root.
    std::string xpcFolder = platform::installation::settings().xpcFolder;
    fs::create_directories(xpcFolder);
    for (fs::path p = xpcFolder; p != fs::path(platform::testing::testSystemRoot()).parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(::chown(xpcFolder.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(root.c_str(), nobody, nobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();

    ScanTarget target(targets.path(), "foreign-target");
    auto daemon = startWith(HalvekProcess::Options{bundle, environment(), nobody});
    ASSERT_TRUE(daemon->running());
    const pid_t self = daemon->pid();
    struct stat process;
    ASSERT_EQ(::stat(("/proc/" + std::to_string(self)).c_str(), &process), 0);
    ASSERT_EQ(process.st_uid, nobody) << "the daemon must not run as root here";
    platform::testing::writeFile(signaturesFolder() + "/reported-pids.txt",
                                 "0 3 0 Test.Guard\n1 3 0 Test.Guard\n" + std::to_string(self) + " 3 0 Test.Guard\n" +
                                     std::to_string(target.pid()) + " 3 0 Test.Guard\n");
    auto client = connectedClient();
    ASSERT_TRUE(client->execute(startScanningCommand()));
    ASSERT_TRUE(daemon->waitForLine(kCompletedLine));

    auto texts = daemon->texts();
    for (pid_t pid : {pid_t{0}, pid_t{1}, self}) {
        EXPECT_EQ(countOf(texts, "QLD Controller: ProcessScanner: will not terminate pid " + std::to_string(pid)), 1)
            << "pid " << pid;
    }
    EXPECT_EQ(countOf(texts, "QLD Controller: ProcessScanner: can not terminate pid " + std::to_string(target.pid()) +
                                 "; Error code: -1"),
              1);
    for (const std::string& t : texts) EXPECT_NE(t.rfind("Received: description ", 0), 0u) << t;
    EXPECT_TRUE(daemon->running());
    // Still running, so it ends by itself when asked.
    EXPECT_EQ(target.finish(), 0);
    for (const std::string& e : client->exported->events())
        EXPECT_EQ(e.find("onBlockedContent"), std::string::npos) << e;
}

}  // namespace
}  // namespace halvek::testing
