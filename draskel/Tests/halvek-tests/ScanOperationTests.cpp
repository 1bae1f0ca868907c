/*
 * Drives the daemon's scan operation against the real engine and update builds, and checks it
 * through the captured system log and the threat events it sends. The fixture installs a threat
 * event sender that appends each event under a mutex. It points the locations at the test library
 * builds. Each case starts with the signatures folder removed, and the preferences state a case
 * sets decides whether maybeScanOperation scans or only logs a skip line. The stop case runs the
 * operation on a thread of its own and ends it with stopRunningOperation while a stalling download
 * holds it.
 */
#include "draskel/Sources/halvek/ScanOperation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "draskel/Sources/draskel-api/Events.h"
#include "draskel/Sources/halvek/Preferences.h"
#include "outside/scan-engine/ScanEngineBuilds.h"
#include "outside/scan-engine/ScanTarget.h"
#include "outside/update-sdk/UpdateSdkBuilds.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/testing/TemporaryFolder.h"

namespace halvek {
namespace {

namespace fs = std::filesystem;
using draskel_api::EventOnStateChange;

class ScanOperationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sender can be called on the operation's thread while the test reads events, so both
        // sides take the same mutex.
        setThreatEventSender([this](const std::string& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        });
        // Only the two library paths are overridden with the test builds; the signatures folder
        // stays where scanLocations puts it.
        locations = scanLocations("/nowhere");
        locations.scanLibrary = outside::scan_engine::scanEngineLibrary();
        locations.updateLibrary = outside::update_sdk::updateSdkLibrary();
        // The folder lies in the test program's one system root: each case starts without it.
        fs::remove_all(locations.signaturesFolder);
    }
    // With the sender cleared, a finding after this test ends cannot reach this fixture's vector.
    void TearDown() override { setThreatEventSender(nullptr); }

    // The folder is created first because SetUp removed it. The ofstream temporary is closed at
    // the end of the statement, so the file is complete before any operation reads it.
    void writeSignatures(const std::string& lines) {
        fs::create_directories(locations.signaturesFolder);
        std::ofstream(locations.signaturesFolder + "/signatures.txt") << lines;
    }

    std::vector<std::string> lines() const { return log.systemLines(); }
    // Whole-line match over a fresh snapshot of the captured system lines.
    bool logged(const std::string& line) const {
        auto l = lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    size_t loggedStartingWith(const std::string& prefix) const {
        size_t n = 0;
        // rfind at position 0 only matches at the start, so this counts lines that begin with the
        // prefix; the bool adds as 0 or 1.
        for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    platform::log::Capture log;
    ScanLocations locations;
    std::mutex mutex;
    std::vector<std::string> events;
    // Holds the target programs that ScanTarget starts; the missing-library case also builds a
    // path under it with the / operator.
    platform::testing::TemporaryFolder targets{"vx-scan-targets"};
};

TEST_F(ScanOperationTest, WithScanningOffOnlyTheSkipLineAndNoBridgeCall) {
    // The first argument is the only one that differs from the scanning cases, and the expected
    // skip line reports isScanning as false.
    Preferences::setState(EventOnStateChange(false, true));
    // Cleared after setState so the counts below cover only what maybeScanOperation logged.
    log.clear();
    maybeScanOperation(locations);
    EXPECT_TRUE(logged("Skipping Scan: isScanning set to false"));
    // No controller line at all means the bridge was never reached.
    EXPECT_EQ(loggedStartingWith("QLD Controller: "), 0u);
    EXPECT_FALSE(logged("Scan Operation Completed"));
}

TEST_F(ScanOperationTest, TheSignaturesFolderIsCreatedOnceAndFoundLater) {
    // Holds because SetUp removed the folder, so the first run has to create it.
    ASSERT_FALSE(fs::exists(locations.signaturesFolder));
    // scanOperation is called directly rather than through maybeScanOperation, so this case sets
    // no preference state.
    scanOperation(locations);
    EXPECT_TRUE(logged("Folder structure created successfully at: " + locations.signaturesFolder));
    EXPECT_TRUE(fs::is_directory(locations.signaturesFolder));
    log.clear();
    // The second run finds the folder the first one made and logs that it exists instead.
    scanOperation(locations);
    EXPECT_TRUE(logged("Folder already exists at: " + locations.signaturesFolder));
}

TEST_F(ScanOperationTest, AnInfectedProcessIsEndedAndReportedToClientsWithItsPath) {
    outside::scan_engine::ScanTarget target(targets.path(), "infected-target");
    // Status 3 with threat type 0: the scanner tests show it ends that process and reports it as a
    // virus with the given name.
    writeSignatures(target.signatureLine(3, 0, "Test.Virus") + "\n");
    Preferences::setState(EventOnStateChange(true, true));
    maybeScanOperation(locations);
    // SIGTERM as the ending signal shows the scanner signalled the target process itself.
    EXPECT_EQ(target.waitForEnd(), SIGTERM);
    // The callback joins the description, here the process path, and the reason with a comma.
    EXPECT_TRUE(logged("Received: description " + target.path() + ",reason virus name Test.Virus"));
    EXPECT_TRUE(logged("Scan Operation Completed"));
    EXPECT_GT(loggedStartingWith("QLD Controller: Scan: "), 0u);
    std::lock_guard lock(mutex);
    // One infected process gives exactly one event.
    ASSERT_EQ(events.size(), 1u);
    // decodeAs yields something that tests false when the JSON does not decode as the type, hence
    // the ASSERT before it is dereferenced.
    auto event = platform::json::decodeAs<draskel_api::EventOnBlockedContent>(events[0]);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, draskel_api::EventOnBlockedContent(target.path(), "virus name Test.Virus"));
}

TEST_F(ScanOperationTest, AScanLibraryThatCannotBeLoadedMeansNoScannerButTheControllerIsStillReleased) {
    // A path under the temporary folder that was never created, so the library cannot be loaded.
    locations.scanLibrary = targets / "missing/libqlscan.dylib";
    Preferences::setState(EventOnStateChange(true, true));
    maybeScanOperation(locations);
    // Exactly one such line, starting with the path; what follows the path is not checked.
    EXPECT_EQ(loggedStartingWith("QLD Controller: Unable to load the scan library: " + locations.scanLibrary), 1u);
    // With no engine there is no scanner, yet close and free still run and the operation
    // completes.
    EXPECT_FALSE(logged("QLD Controller: hvkcpp_create_scanner"));
    EXPECT_TRUE(logged("QLD Controller: hvkcpp_scan_controller_close"));
    EXPECT_TRUE(logged("QLD Controller: hvkcpp_scan_controller_free"));
    EXPECT_TRUE(logged("Scan Operation Completed"));
}

// What "stopScanning" and the daemon's ending use: an operation held by a download that never ends is stopped
// from another thread, skips its scan, still frees what it made, and returns.
TEST_F(ScanOperationTest, AStopFromAnotherThreadEndsTheRunningOperationWithoutItsScan) {
    outside::scan_engine::ScanTarget target(targets.path(), "listed-target");
    writeSignatures(target.signatureLine(3, 0, "Test.Virus") + "\n");
    // The stalling build keeps the download open until a stop reaches it, which gives the test a
    // moment when an operation surely runs.
    locations.updateLibrary = outside::update_sdk::updateSdkStallingLibrary();
    Preferences::setState(EventOnStateChange(true, true));

    // With nothing running, a zero wait returns true at once.
    EXPECT_TRUE(waitUntilNoOperationRuns(std::chrono::milliseconds(0)));
    // A stop while nothing runs must log nothing.
    stopRunningOperation("nothing runs");
    EXPECT_EQ(loggedStartingWith("Stopping the running scan operation: "), 0u) << "with none running, no stop";

    // The operation gets its own thread so that this thread can stop it.
    std::thread operation([&] { maybeScanOperation(locations); });
    // The result is asserted only after join. An early ASSERT return would leave a joinable
    // thread, and its destructor would end the program.
    const bool downloading = log.waitForSystemLine("QLD Controller: UpdateSigs: Update started");
    // While the stalled download holds it, the operation counts as running, so a zero wait answers
    // false.
    EXPECT_FALSE(waitUntilNoOperationRuns(std::chrono::milliseconds(0)));
    stopRunningOperation("the test ends it");
    // The 30 seconds only bound a failure; a working stop returns long before.
    EXPECT_TRUE(waitUntilNoOperationRuns(std::chrono::seconds(30)));
    operation.join();
    ASSERT_TRUE(downloading);

    auto l = lines();
    // Gives the index of the first equal line, or l.size() when the line is absent.
    auto at = [&](const std::string& line) { return std::find(l.begin(), l.end(), line) - l.begin(); };
    // The stop line comes first, then the download failing, the skip, the frees and the
    // completion; install and scanner creation are missing from the list.
    const std::vector<std::string> inOrder{
        "Stopping the running scan operation: the test ends it",
        "QLD Controller: Failed to perform update: 9",
        "QLD Controller: UpdateSigs: The signature download was stopped: scanning was switched off or the daemon "
        "is ending",
        "Scan operation stopped: the rest of it is skipped",
        "QLD Controller: hvkcpp_updater_free",
        "QLD Controller: hvkcpp_scan_controller_free",
        "Scan Operation Completed"};
    for (size_t i = 0; i < inOrder.size(); ++i) {
        // Presence is checked first, so an absent line is reported as missing rather than as out
        // of order.
        ASSERT_LT(at(inOrder[i]), static_cast<long>(l.size())) << "missing: " << inOrder[i];
        if (i > 0) {
            EXPECT_LT(at(inOrder[i - 1]), at(inOrder[i])) << inOrder[i];
        }
    }
    // A stopped download installs nothing and creates no scanner.
    EXPECT_FALSE(logged("QLD Controller: hvkcpp_updater_install"));
    EXPECT_FALSE(logged("QLD Controller: hvkcpp_create_scanner"));
    // finish returning 0 means the target lived on and exited by itself, so no scan reached it.
    EXPECT_EQ(target.finish(), 0) << "the target was never signalled";

    // The next operation is not stopped.
    log.clear();
    // Back to the normal update build: the earlier stop must not carry over into this operation.
    locations.updateLibrary = outside::update_sdk::updateSdkLibrary();
    maybeScanOperation(locations);
    EXPECT_EQ(loggedStartingWith("Scan operation stopped"), 0u);
    EXPECT_TRUE(logged("QLD Controller: hvkcpp_scanner_scan_memory"));
}

TEST_F(ScanOperationTest, AFindingWithoutASenderIsOnlyLogged) {
    setThreatEventSender(nullptr);
    // The callback is called directly with an empty description; with no sender the finding only
    // reaches the log.
    halvekThreatCallback("", "adware");
    EXPECT_TRUE(logged("Received: description ,reason adware"));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace halvek
