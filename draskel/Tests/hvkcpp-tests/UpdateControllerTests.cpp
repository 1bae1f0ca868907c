// The signature-update controller against the update library and its broken builds, and one update
// followed by a scan against a local HTTPS signature server.
#include "draskel/Sources/hvkcpp/ql-include/QL_Update_Controller_N.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "draskel/Sources/hvkcpp/ql-include/QL_Scan_Controller.h"
#include "draskel/Tests/hvkcpp-tests/CallbackRecorder.h"
#include "outside/scan-engine/ScanEngineBuilds.h"
#include "outside/scan-engine/ScanTarget.h"
#include "outside/update-sdk/UpdateSdkBuilds.h"
#include "outside/url-status-service/UrlStatusServer.h"
#include "platform/testing/Flag.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/WaitUntil.h"

namespace hvkcpp {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using outside::scan_engine::ScanTarget;
using outside::update_sdk::recordedOptions;
using outside::url_status_service::UrlStatusServer;
using platform::testing::readFile;
using platform::testing::TemporaryFolder;
using platform::testing::writeFile;
using testing::CallbackRecorder;
using testing::Threat;
using Controller = QL_Update_Controller_N;

// Probes without loading: with RTLD_NOLOAD, dlopen returns a handle only when the library is
// already in the process, and the dlclose gives back the reference the probe took, so the
// library's load count is left as it was.
bool isLoaded(const std::string& library) {
    void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

// The signature server for the suite that needs one. Settings are read once per process, so the update
// server address and the CA file are set before any test runs.
class SignatureServerEnvironment : public ::testing::Environment {
public:
    // Starts the server only when the SignatureUpdate suite will run under the current filter. The
    // environment variables are set here, before any test runs, because the settings are read once
    // per process.
    void SetUp() override {
        const auto* unit = ::testing::UnitTest::GetInstance();
        bool needed = false;
        for (int i = 0; i < unit->total_test_suite_count(); ++i)
            needed = needed || (unit->GetTestSuite(i)->name() == std::string("SignatureUpdate") &&
                                unit->GetTestSuite(i)->should_run());
        // With no server needed, server() stays null and the variables are left unset; each
        // SignatureUpdate test asserts the server is present before using it.
        if (!needed) return;
        server() = std::make_unique<UrlStatusServer>();
        ::setenv("VX_UPDATE_SERVER_ADDRESS", ("https://" + server()->host() + "/sig64bit").c_str(), 1);
        ::setenv("VX_CA_FILE", server()->caFile().c_str(), 1);
    }
    // Stops the server after the last test, while the process is still whole.
    void TearDown() override { server().reset(); }
    // A function-local static shared by the environment and the SignatureUpdate fixture; it holds
    // null until SetUp creates a server.
    static std::unique_ptr<UrlStatusServer>& server() {
        static std::unique_ptr<UrlStatusServer> s;
        return s;
    }
};
// Registered during static initialisation, so googletest owns the environment and runs its SetUp
// before any test.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new SignatureServerEnvironment);

// Each test gets a fresh temporary folder and a recorder for the controller's log lines and
// threats.
class UpdateController : public ::testing::Test {
protected:
    TemporaryFolder folder_;
    // Uses folder_, so folder_ must stay declared above it: members are initialised in declaration
    // order.
    std::string local_ = folder_ / "signatures";
    CallbackRecorder recorder_;
};

TEST_F(UpdateController, AMissingLibraryLeavesNoUpdater) {
    const std::string path = folder_ / "none/libqlupdatesdk.dylib";
    {
        Controller controller(&CallbackRecorder::log, local_.c_str(), path.c_str());
        auto lines = recorder_.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], StartsWith("Unable to load the update library: " + path + "; error code: "));
        // The error code after the prefix must not be empty, so the line has to be longer than the
        // prefix alone.
        EXPECT_GT(lines[0].size(), ("Unable to load the update library: " + path + "; error code: ").size());

        recorder_.clear();
        // Without an update handle, both calls return the same status and log one line each
        // instead of reaching the library.
        EXPECT_EQ(controller.DownloadUpdate(), 0xA0000001u);
        EXPECT_EQ(controller.InstallUpdate(), 0xA0000001u);
        EXPECT_THAT(recorder_.lines(), ElementsAre("UpdateSigs: Update requested but no update handle",
                                                   "UpdateSigs: Update requested but no update handle"));
        recorder_.clear();
    }
    // Destroying a controller that never loaded a library logs nothing.
    EXPECT_THAT(recorder_.lines(), IsEmpty());
    EXPECT_FALSE(AnyUpdateSdkEntryPointLoaded());
}

// When any one function cannot be resolved, the controller logs one line and closes the library
// again, so neither the library nor any of its entry points stays loaded.
TEST_F(UpdateController, ALibraryMissingAnEntryPointIsClosedAgain) {
    const std::string library = outside::update_sdk::updateSdkMissingEntryLibrary();
    Controller controller(&CallbackRecorder::log, local_.c_str(), library.c_str());
    EXPECT_THAT(recorder_.lines(), ElementsAre("Failed to load at least a function from updatelib"));
    EXPECT_FALSE(AnyUpdateSdkEntryPointLoaded());
    EXPECT_FALSE(isLoaded(library));
    EXPECT_EQ(controller.DownloadUpdate(), 0xA0000001u);
}

// Construction logs nothing; the failure of option 6 shows only when an update is attempted.
TEST_F(UpdateController, AFailingOptionIsLoggedTheRestAreStillSetAndNothingIsDownloaded) {
    const std::string library = outside::update_sdk::updateSdkOption6FailsLibrary();
    {
        Controller controller(&CallbackRecorder::log, local_.c_str(), library.c_str());
        ASSERT_THAT(recorder_.lines(), IsEmpty());
        EXPECT_EQ(controller.DownloadUpdate(), 0xA0000007u);
        EXPECT_THAT(recorder_.lines(), ElementsAre("Failed to setup local cache folder"));
        // The download sets all eight options in this order and keeps going after option 6 fails,
        // but then downloads nothing.
        EXPECT_THAT(recordedOptions(library), ElementsAre(600, 699, 6, 695, 610, 605, 602, 603));

        recorder_.clear();
        EXPECT_EQ(controller.InstallUpdate(), 0xA0000007u);
        EXPECT_THAT(recorder_.lines(), ElementsAre("Failed to setup local cache folder"));
        // The recorded options accumulate across calls: the install appends its own six, in a
        // different order, to the download's eight.
        EXPECT_THAT(recordedOptions(library),
                    ElementsAre(600, 699, 6, 695, 610, 605, 602, 603, 699, 6, 695, 602, 610, 603));
    }
    EXPECT_FALSE(isLoaded(library)) << "the destructor unloads the library";
    EXPECT_FALSE(AnyUpdateSdkEntryPointLoaded());
}

// Progress is logged once at least 4 MiB have arrived since the last reported value, counted from
// zero. For the script of 1, 3, 5 and 9 MiB: 1 and 3 are under 4 from zero, 5 is 5 on, and 9 is 4
// on from 5.
TEST_F(UpdateController, ReportsProgressEveryFourMegabytes) {
    Controller controller(&CallbackRecorder::log, local_.c_str(),
                          outside::update_sdk::updateSdkScriptedProgressLibrary().c_str());
    EXPECT_EQ(controller.DownloadUpdate(), 0u);
    // 1, 3, 5 and 9 MiB of 20: lines at 5 and 9 only.
    EXPECT_THAT(recorder_.lines(), ElementsAre("UpdateSigs: Update started",
                                               "UpdateSigs: Downloaded 5 out of 20 megabytes",
                                               "UpdateSigs: Downloaded 9 out of 20 megabytes"));
}

TEST_F(UpdateController, AStopEndsTheRunningDownloadOrKeepsItFromStarting) {
    const std::string stoppedLine =
        "UpdateSigs: The signature download was stopped: scanning was switched off or the daemon is ending";
    {
        // The stalling library receives nothing until it is stopped: another thread stops it.
        Controller controller(&CallbackRecorder::log, local_.c_str(),
                              outside::update_sdk::updateSdkStallingLibrary().c_str());
        // Set when the start line arrives, so Stop lands while the download is running rather than
        // before it begins.
        platform::testing::Flag started;
        recorder_.setOnLine([&](const std::string& line) {
            if (line == "UpdateSigs: Update started") started.set();
        });
        std::thread stopper([&] {
            // Bounded by 30 seconds so the stopper thread ends even if the start line never comes.
            if (started.waitFor(std::chrono::seconds(30))) controller.Stop();
        });
        // After the stop, the library reports failure 9 and the controller adds its own line for
        // the stop.
        EXPECT_EQ(controller.DownloadUpdate(), 0xA0000007u);
        stopper.join();
        // Cleared before the block ends: the callback captures started by reference, and recorder_
        // outlives it.
        recorder_.setOnLine(nullptr);
        EXPECT_THAT(recorder_.lines(),
                    ElementsAre("UpdateSigs: Update started", "Failed to perform update: 9", stoppedLine));
    }
    recorder_.clear();
    {
        Controller controller(&CallbackRecorder::log, local_.c_str(),
                              outside::update_sdk::updateSdkStallingLibrary().c_str());
        // A stop given before the download is remembered: the download never starts, no start line
        // is logged, and a different stop line appears.
        controller.Stop();
        EXPECT_EQ(controller.DownloadUpdate(), 0xA0000007u);
        EXPECT_THAT(recorder_.lines(), ElementsAre("UpdateSigs: The signature download was stopped before it began: "
                                                   "scanning was switched off or the daemon is ending"));
    }
}

// Calls the static UpdateCallback directly, passing the controller as its context, so no library
// is involved. Every event must return 0.
TEST_F(UpdateController, CallbackEvents) {
    // The empty library path logs a load failure, which the next clear removes.
    Controller controller(&CallbackRecorder::log, local_.c_str(), "");
    recorder_.clear();
    auto event = [&](std::int32_t number, std::uint64_t value = 0) {
        EXPECT_EQ(Controller::UpdateCallback(number, &value, &controller), 0);
    };
    event(0);
    // Event 60 gives the total size, here 20 MiB.
    event(60, 20u << 20);
    // 9 MiB is at least 4 on from zero, so it is reported at once.
    event(70, 9u << 20);
    event(70, 2u << 20);  // below the last reported value: wraps, so a line at once
    event(70, 5u << 20);  // 3 MiB on from there: none
    // Events 30, 40 and 50 yield one line among them, the no-update line; 31 and -2 fall through
    // to the generic line that names the event.
    event(30);
    event(40);
    event(50);
    event(31);
    event(-2);
    EXPECT_THAT(recorder_.lines(),
                ElementsAre("UpdateSigs: Update started", "UpdateSigs: Downloaded 9 out of 20 megabytes",
                            "UpdateSigs: Downloaded 2 out of 20 megabytes",
                            "UpdateSigs: library reports no update available ",
                            "UpdateSigs: Callback received event 31", "UpdateSigs: Callback received event -2"));

    // Event 0 starts the count afresh.
    recorder_.clear();
    // Event 0 resets both the total and the last reported value. After it, 3 MiB is under 4 and
    // logs nothing; 4 MiB is 4 on, so it is reported against a total of 0.
    event(0);
    event(70, 3u << 20);
    event(70, 4u << 20);
    EXPECT_THAT(recorder_.lines(),
                ElementsAre("UpdateSigs: Update started", "UpdateSigs: Downloaded 4 out of 0 megabytes"));
}

// An update from the local HTTPS signature server, then a scan with what it brought.
class SignatureUpdate : public UpdateController {
protected:
    // Writes the file that the server publishes at the sig64bit address set in SetUp.
    void publish(const std::string& contents) {
        writeFile((SignatureServerEnvironment::server()->staticFolder() / "sig64bit").string(), contents);
    }
    // One scan operation's engine part; returns the init status.
    std::int32_t scan() {
        // Mirrors one scan operation: Init, a scan of memory only when Init returns 0, and a Close
        // every time.
        QL_Scan_Controller controller(&CallbackRecorder::log);
        std::int32_t status = controller.Init(local_.c_str(), outside::scan_engine::scanEngineLibrary().c_str());
        if (status == 0) {
            QL_Scan_Controller::Scanner scanner(&CallbackRecorder::log, &CallbackRecorder::threat);
            EXPECT_TRUE(scanner.ScanMemory());
        }
        EXPECT_TRUE(controller.Close());
        return status;
    }
};

TEST_F(SignatureUpdate, ANewerFileIsDownloadedInstalledAndUsedByTheNextScan) {
    ASSERT_NE(SignatureServerEnvironment::server(), nullptr);
    // A running process whose signature appears only in the published update.
    ScanTarget listedOnlyInTheUpdate(folder_.path());
    const std::string old = std::string(64, 'a') + " 3 0 Old.Threat\n";
    const std::string update = old + listedOnlyInTheUpdate.signatureLine(3, 0, "New.Threat");
    writeFile(local_ + "/signatures.txt", old);
    publish(update);

    // The first scan uses only the old line, which does not match the target, so no threat is
    // reported.
    ASSERT_EQ(scan(), 0);
    EXPECT_THAT(recorder_.threats(), IsEmpty());

    recorder_.clear();
    {
        Controller controller(&CallbackRecorder::log, local_.c_str(),
                              outside::update_sdk::updateSdkLibrary().c_str());
        // A successful download leaves the installed file untouched; the install is the step that
        // replaces it.
        EXPECT_EQ(controller.DownloadUpdate(), 0u);
        EXPECT_EQ(readFile(local_ + "/signatures.txt"), old) << "only the install changes what the engine reads";
        EXPECT_EQ(controller.InstallUpdate(), 0u);
    }
    // Across both calls the only line logged is the start line.
    EXPECT_THAT(recorder_.lines(), ElementsAre("UpdateSigs: Update started"));
    EXPECT_EQ(readFile(local_ + "/signatures.txt"), update);

    recorder_.clear();
    ASSERT_EQ(scan(), 0);
    // Once it is matched, the scan ends the target process, and the process must die of SIGTERM.
    EXPECT_EQ(listedOnlyInTheUpdate.waitForEnd(), SIGTERM);
    EXPECT_THAT(recorder_.threats(), ElementsAre(Threat{listedOnlyInTheUpdate.path(), "virus name New.Threat"}));

    // Asked again, the server sees the installed file's digest and has nothing newer.
    recorder_.clear();
    {
        Controller controller(&CallbackRecorder::log, local_.c_str(),
                              outside::update_sdk::updateSdkLibrary().c_str());
        EXPECT_EQ(controller.DownloadUpdate(), 0u);
        EXPECT_EQ(controller.InstallUpdate(), 0u);
    }
    EXPECT_THAT(recorder_.lines(),
                ElementsAre("UpdateSigs: Update started", "UpdateSigs: library reports no update available "));
    EXPECT_EQ(readFile(local_ + "/signatures.txt"), update);
}

TEST_F(SignatureUpdate, AServerWithoutTheFileFailsTheDownloadAndLeavesTheSignatures) {
    ASSERT_NE(SignatureServerEnvironment::server(), nullptr);
    // With no sig64bit file, the server answers the update's request with an error status.
    std::filesystem::remove(SignatureServerEnvironment::server()->staticFolder() / "sig64bit");
    writeFile(local_ + "/signatures.txt", "");
    Controller controller(&CallbackRecorder::log, local_.c_str(), outside::update_sdk::updateSdkLibrary().c_str());
    EXPECT_EQ(controller.DownloadUpdate(), 0xA0000007u);
    // The install after a failed download still returns 0 and leaves the empty signature file as
    // it was.
    EXPECT_EQ(controller.InstallUpdate(), 0u);
    EXPECT_THAT(recorder_.lines(),
                ElementsAre("UpdateSigs: Update started", "Failed to perform update: 5",
                            "UpdateSigs: The signature download failed: the update server answered with an error "
                            "status; the signatures already installed stay in use"));
    EXPECT_EQ(readFile(local_ + "/signatures.txt"), "");
}

// A server that sends two bytes a second would hold the download for minutes: a stop from another thread,
// once the server is answering, ends it and leaves the installed signatures as they were.
TEST_F(SignatureUpdate, AStopEndsADownloadFromAServerThatTrickles) {
    ASSERT_NE(SignatureServerEnvironment::server(), nullptr);
    UrlStatusServer& server = *SignatureServerEnvironment::server();
    const std::string old = std::string(64, 'a') + " 3 0 Old.Threat\n";
    writeFile(local_ + "/signatures.txt", old);
    publish(old + std::string(64, 'c') + " 3 0 Trickled.Threat\n");
    // Two bytes a second keep the download running long enough for the stop to arrive during it.
    server.trickleStaticFiles(2);
    // Restores full-speed serving on scope exit, even when an assertion ends the test early, so
    // later tests are not slowed.
    struct SendAtOnceAgain {
        UrlStatusServer& server;
        ~SendAtOnceAgain() { server.trickleStaticFiles(0); }
    } sendAtOnceAgain{server};

    Controller controller(&CallbackRecorder::log, local_.c_str(), outside::update_sdk::updateSdkLibrary().c_str());
    // Counted before the download starts, so the stopper waits for this download's own request
    // rather than an earlier one.
    const size_t asked = server.requests().size();
    std::thread stopper([&] {
        // Requests are recorded before they are answered.
        if (platform::testing::waitUntil([&] { return server.requests().size() > asked; }, std::chrono::seconds(30)))
            controller.Stop();
    });
    EXPECT_EQ(controller.DownloadUpdate(), 0xA0000007u);
    stopper.join();
    EXPECT_THAT(recorder_.lines(), Contains("Failed to perform update: 9"));
    // The install after a stopped download also returns 0 and keeps the old signatures in place.
    EXPECT_EQ(controller.InstallUpdate(), 0u);
    EXPECT_EQ(readFile(local_ + "/signatures.txt"), old);
}

}  // namespace
}  // namespace hvkcpp
