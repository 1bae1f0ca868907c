// The bridge as the daemon drives it: every step named in the log, in the daemon's order, results passed
// through, and empty slots that only log.
#include "draskel/Sources/hvkc/hvkc.h"

#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "draskel/Tests/hvkc-tests/ScanOperation.h"
#include "draskel/Tests/hvkcpp-tests/CallbackRecorder.h"
#include "outside/scan-engine/ScanEngineBuilds.h"
#include "outside/scan-engine/ScanTarget.h"
#include "outside/update-sdk/UpdateSdkBuilds.h"
#include "platform/testing/Flag.h"
#include "platform/testing/TemporaryFolder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using hvkcpp::testing::CallbackRecorder;
using hvkcpp::testing::Threat;
using outside::scan_engine::ScanTarget;
using platform::testing::TemporaryFolder;
using platform::testing::writeFile;

// No update server runs here: the address on the loopback refuses at once, as an unreachable one would.
class NoUpdateServer : public ::testing::Environment {
public:
    // The last argument 1 overwrites any value already in the environment, so no test in this
    // binary reaches a real update server.
    void SetUp() override { ::setenv("VX_UPDATE_SERVER_ADDRESS", "https://127.0.0.1:1/sig64bit", 1); }
};
// Registered at namespace scope so the environment is in place before the tests run; gtest takes
// ownership of the pointer.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new NoUpdateServer);

// Keeps the lines that begin with hvkcpp_, the bridge's step names, so the order of steps can be
// compared without the controllers' own lines between them.
std::vector<std::string> bridgeNames(const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (const auto& line : lines)
        if (line.rfind("hvkcpp_", 0) == 0) names.push_back(line);
    return names;
}

// Returns the first equal line's index. When the line is absent it adds a non-fatal failure and
// returns lines.size(), so the EXPECT_LT checks that follow still run.
size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    ADD_FAILURE() << "no line " << line;
    return lines.size();
}

class Bridge : public ::testing::Test {
protected:
    // Each test gets an empty signatures file, on which the engine starts. Tests that need a
    // finding overwrite it.
    void SetUp() override { writeFile(signatures_ + "/signatures.txt", ""); }

    TemporaryFolder folder_;
    // Declared after folder_, so it is initialised from a folder that already exists.
    std::string signatures_ = folder_ / "signatures";
    // Making the recorder clears the process-wide record, so each test starts with no lines and no
    // threats.
    CallbackRecorder recorder_;
};

TEST_F(Bridge, AnOperationWhoseEngineFailsToStartLogsEachStepInOrderAndNoScanner) {
    // The init-7 build makes the engine's initialisation return 7, and run_scan_operation hands
    // back that status.
    int32_t status = run_scan_operation(&CallbackRecorder::log, &CallbackRecorder::threat, signatures_.c_str(),
                                        outside::update_sdk::updateSdkLibrary().c_str(),
                                        outside::scan_engine::scanEngineInit7Library().c_str());
    EXPECT_EQ(status, 7);
    auto lines = recorder_.lines();
    // No scanner steps appear because a scanner is created only when init returns 0. The updater
    // free and the controller close and free still follow.
    EXPECT_THAT(bridgeNames(lines),
                ElementsAre("hvkcpp_create_updater", "hvkcpp_updater_download", "hvkcpp_updater_install",
                            "hvkcpp_create_scan_controller", "hvkcpp_scan_controller_init", "hvkcpp_updater_free",
                            "hvkcpp_scan_controller_close", "hvkcpp_scan_controller_free"));
    // The controllers' own lines come between the steps that caused them.
    size_t download = indexOf(lines, "hvkcpp_updater_download");
    // The update controller logs this during the download, so it must fall between the download
    // and install steps.
    size_t started = indexOf(lines, "UpdateSigs: Update started");
    size_t install = indexOf(lines, "hvkcpp_updater_install");
    size_t init = indexOf(lines, "hvkcpp_scan_controller_init");
    // The engine's status appears in the controller's error line before cleanup begins.
    size_t failed = indexOf(lines, "Error initializing scanning engines. Error status is 7");
    size_t updaterFree = indexOf(lines, "hvkcpp_updater_free");
    EXPECT_LT(download, started);
    EXPECT_LT(started, install);
    EXPECT_LT(init, failed);
    EXPECT_LT(failed, updaterFree);
    EXPECT_THAT(recorder_.threats(), IsEmpty());
}

TEST_F(Bridge, AWholeOperationUpdatesScansEndsTheThreatAndCleansUp) {
    // Status 4 with type 6: the scanner ends such a process and reports it under its path with the
    // reason app.
    ScanTarget target(folder_.path());
    writeFile(signatures_ + "/signatures.txt", target.signatureLine(4, 6, "Unwanted.App"));
    int32_t status = run_scan_operation(&CallbackRecorder::log, &CallbackRecorder::threat, signatures_.c_str(),
                                        outside::update_sdk::updateSdkLibrary().c_str(),
                                        outside::scan_engine::scanEngineLibrary().c_str());
    // 0 means the engine started, so the scanner steps below ran.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(target.waitForEnd(), SIGTERM);
    EXPECT_THAT(recorder_.threats(), ElementsAre(Threat{target.path(), "app name Unwanted.App"}));
    EXPECT_THAT(bridgeNames(recorder_.lines()),
                ElementsAre("hvkcpp_create_updater", "hvkcpp_updater_download", "hvkcpp_updater_install",
                            "hvkcpp_create_scan_controller", "hvkcpp_scan_controller_init", "hvkcpp_create_scanner",
                            "hvkcpp_scanner_scan_memory", "hvkcpp_scanner_free", "hvkcpp_updater_free",
                            "hvkcpp_scan_controller_close", "hvkcpp_scan_controller_free"));
    // The scanner logs the uninit line when freed. No close error shows the engine had no live
    // instance left when it was closed.
    EXPECT_THAT(recorder_.linesStartingWith("ScanCore uninit: "), ElementsAre("ScanCore uninit: success"));
    EXPECT_THAT(recorder_.linesStartingWith("Error closing"), IsEmpty());
}

TEST_F(Bridge, FreeFunctionsOnANewContextOnlyLogTheirNames) {
    // A context with every slot empty; the test releases it with std::free, as run_scan_operation
    // does with free.
    hvkc_context* context = hvkc_create_unitialized_context();
    ASSERT_NE(context, nullptr);
    // Freeing slots that were never filled only logs the step name.
    hvkc_scanner_free(context, &CallbackRecorder::log);
    hvkc_updater_free(context, &CallbackRecorder::log);
    hvkc_scan_controller_free(context, &CallbackRecorder::log);
    EXPECT_THAT(recorder_.lines(),
                ElementsAre("hvkcpp_scanner_free", "hvkcpp_updater_free", "hvkcpp_scan_controller_free"));
    std::free(context);
}

TEST_F(Bridge, TheScannerFreeOnAContextWithoutScannerOnlyLogsItsName) {
    hvkc_context* context = hvkc_create_unitialized_context();
    // Only the controller slot is filled; the scanner slot stays empty.
    hvkc_create_scan_controller(context, &CallbackRecorder::log);
    // Drops the create step's lines so that only the free's line is checked.
    recorder_.clear();
    hvkc_scanner_free(context, &CallbackRecorder::log);
    EXPECT_THAT(recorder_.lines(), ElementsAre("hvkcpp_scanner_free"));
    hvkc_scan_controller_free(context, &CallbackRecorder::log);
    std::free(context);
}

// Out of order calls would reach through an empty slot; they log why and answer failure instead.
TEST_F(Bridge, CallsOnEmptySlotsOrWithoutContextLogAndFail) {
    hvkc_context* context = hvkc_create_unitialized_context();
    const hvkc_log_callback log = &CallbackRecorder::log;
    // Download and install answer 0xA0000001 on an empty updater slot. The next test gets the same
    // value when the update library cannot be loaded.
    EXPECT_EQ(hvkc_updater_download(context, log), 0xA0000001u);
    EXPECT_EQ(hvkc_updater_install(context, log), 0xA0000001u);
    // Init without a controller only has to answer nonzero.
    EXPECT_NE(hvkc_scan_controller_init(context, log, signatures_.c_str(), "/none"), 0);
    EXPECT_FALSE(hvkc_scanner_scan_memory(context, log));
    EXPECT_FALSE(hvkc_scan_controller_close(context, log));
    EXPECT_THAT(recorder_.lines(),
                ElementsAre("hvkcpp_updater_download", "hvkcpp_updater_download: no updater in the context",
                            "hvkcpp_updater_install", "hvkcpp_updater_install: no updater in the context",
                            "hvkcpp_scan_controller_init",
                            "hvkcpp_scan_controller_init: no scan controller in the context",
                            "hvkcpp_scanner_scan_memory", "hvkcpp_scanner_scan_memory: no scanner in the context",
                            "hvkcpp_scan_controller_close",
                            "hvkcpp_scan_controller_close: no scan controller in the context"));
    std::free(context);

    recorder_.clear();
    // A null context is logged as such and answers false.
    EXPECT_FALSE(hvkc_scanner_scan_memory(nullptr, log));
    // Nothing is returned here to check, so only the log lines show the refusal.
    hvkc_create_scanner(nullptr, log, &CallbackRecorder::threat);
    EXPECT_THAT(recorder_.lines(),
                ElementsAre("hvkcpp_scanner_scan_memory", "hvkcpp_scanner_scan_memory: no context",
                            "hvkcpp_create_scanner", "hvkcpp_create_scanner: no context"));
}

TEST_F(Bridge, ResultsOfTheControllersPassThroughUnchanged) {
    hvkc_context* context = hvkc_create_unitialized_context();
    const hvkc_log_callback log = &CallbackRecorder::log;
    const std::string missing = folder_ / "none.dylib";
    // The library path does not exist. The updater is still created, and download answers the same
    // value as with no updater.
    hvkc_create_updater(context, log, signatures_.c_str(), missing.c_str());
    EXPECT_EQ(hvkc_updater_download(context, log), 0xA0000001u);
    hvkc_updater_free(context, log);
    hvkc_create_updater(context, log, signatures_.c_str(), outside::update_sdk::updateSdkLibrary().c_str());
    EXPECT_EQ(hvkc_updater_download(context, log), 0xA0000007u);  // nothing listens on the address
    hvkc_updater_free(context, log);
    hvkc_create_scan_controller(context, log);
    // The engine's own status comes back from init unchanged.
    EXPECT_EQ(hvkc_scan_controller_init(context, log, signatures_.c_str(),
                                        outside::scan_engine::scanEngineInit7Library().c_str()),
              7);
    // Close succeeds after a failed init because the library stays loaded until Close.
    EXPECT_TRUE(hvkc_scan_controller_close(context, log));
    hvkc_scan_controller_free(context, log);
    std::free(context);
}

// The daemon stops an operation from another thread: the download ends through the update library's stop
// entry point, and a scanner made after the stop is stopped from the start, so no process is scanned.
TEST_F(Bridge, AStopFromAnotherThreadEndsTheDownloadAndStopsWhatIsMadeLater) {
    ScanTarget target(folder_.path());
    writeFile(signatures_ + "/signatures.txt", target.signatureLine(3, 0, "Test.Virus"));
    hvkc_context* context = hvkc_create_unitialized_context();
    const hvkc_log_callback log = &CallbackRecorder::log;
    platform::testing::Flag downloading;
    // onLine runs on the thread that logs, here the download's, so the flag is set while the
    // download is under way.
    recorder_.setOnLine([&](const std::string& line) {
        if (line == "UpdateSigs: Update started") downloading.set();
    });
    // Waits up to 30 seconds for the download to start, then stops the context from this thread.
    // If the flag never comes, the thread does nothing and the join still returns.
    std::thread stopper([&] {
        if (downloading.waitFor(std::chrono::seconds(30))) hvkc_stop(context, log);
    });
    // The stalling build holds the download until the stop reaches it.
    hvkc_create_updater(context, log, signatures_.c_str(), outside::update_sdk::updateSdkStallingLibrary().c_str());
    // The stopped download answers 0xA0000007, the same value the previous test gets when nothing
    // listens.
    EXPECT_EQ(hvkc_updater_download(context, log), 0xA0000007u);
    stopper.join();
    // Removed so that later lines no longer run the hook.
    recorder_.setOnLine(nullptr);
    // Both threads log, so the two lines are only required to be present, in any order and among
    // others.
    EXPECT_THAT(recorder_.lines(), ::testing::IsSupersetOf({std::string("Failed to perform update: 9"),
                                                             std::string("hvkcpp_stop")}));

    hvkc_create_scan_controller(context, log);
    // The stop does not keep the engine from starting.
    ASSERT_EQ(hvkc_scan_controller_init(context, log, signatures_.c_str(),
                                        outside::scan_engine::scanEngineLibrary().c_str()),
              0);
    hvkc_create_scanner(context, log, &CallbackRecorder::threat);
    // Besides returning false, the scan must report no threat and signal no process, as checked
    // below.
    EXPECT_FALSE(hvkc_scanner_scan_memory(context, log));
    hvkc_scanner_free(context, log);
    hvkc_updater_free(context, log);
    EXPECT_TRUE(hvkc_scan_controller_close(context, log));
    hvkc_scan_controller_free(context, log);
    std::free(context);
    EXPECT_THAT(recorder_.threats(), IsEmpty());
    // 0 means the target exited by itself, so it was never signalled.
    EXPECT_EQ(target.finish(), 0) << "the target was still running, never signalled";
}

}  // namespace
