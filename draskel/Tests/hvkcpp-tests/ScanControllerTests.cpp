// The scan-engine controller and its scanner against the engine library and its broken builds.
#include "draskel/Sources/hvkcpp/ql-include/QL_Scan_Controller.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "draskel/Sources/hvkcpp/ql-include/ProcessTermination.h"
#include "draskel/Tests/hvkcpp-tests/CallbackRecorder.h"
#include "outside/scan-engine/ScanEngineBuilds.h"
#include "outside/scan-engine/ScanTarget.h"
#include "platform/testing/TemporaryFolder.h"

namespace hvkcpp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using outside::scan_engine::ScanTarget;
using outside::scan_engine::scanEngineInit7Library;
using outside::scan_engine::scanEngineLibrary;
using outside::scan_engine::scanEngineMissingEntryLibrary;
using platform::testing::TemporaryFolder;
using platform::testing::writeFile;
using testing::CallbackRecorder;
using testing::Threat;
using Scanner = QL_Scan_Controller::Scanner;

// RTLD_NOLOAD loads nothing and returns a handle only if the library is already loaded. That
// handle adds a reference, so it is closed at once to leave the count as it was.
bool isLoaded(const std::string& library) {
    void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

// Stands in for the signal: records which processes would be signalled and does what the test asks.
struct RecordingSender {
    // Function-local statics, because the sender is a plain function pointer and what it records
    // cannot live in an object.
    static std::vector<pid_t>& pids() {
        static std::vector<pid_t> p;
        return p;
    }
    static std::function<int(const ProcessHandle&)>& action() {
        static std::function<int(const ProcessHandle&)> a;
        return a;
    }
    // Records the pid first. With no action set it answers 0, which counts as a sent signal,
    // though nothing is signalled.
    static int send(const ProcessHandle& process) {
        pids().push_back(process.pid());
        return action() ? action()(process) : 0;
    }
};

class ScanControllerTest : public ::testing::Test {
protected:
    void SetUp() override { writeSignatures(""); }

    // Restores the real sender and empties the record so later tests signal processes again.
    void TearDown() override {
        terminationSender = &sendTermination;
        RecordingSender::pids().clear();
        RecordingSender::action() = nullptr;
    }

    std::string signatures() const { return folder_ / "signatures"; }
    void writeSignatures(const std::string& contents) { writeFile(signatures() + "/signatures.txt", contents); }

    // Replaces the global sender; TearDown puts sendTermination back.
    void recordSignals(std::function<int(const ProcessHandle&)> action = nullptr) {
        RecordingSender::action() = std::move(action);
        terminationSender = &RecordingSender::send;
    }

    TemporaryFolder folder_;
    CallbackRecorder recorder_;
};

TEST_F(ScanControllerTest, AMissingLibraryIsOneLineAndNothingElse) {
    QL_Scan_Controller controller(&CallbackRecorder::log);
    const std::string path = folder_ / "no/libqlscan.dylib";
    // Any nonzero result is accepted for a library that cannot be loaded.
    EXPECT_NE(controller.Init(signatures().c_str(), path.c_str()), 0);
    auto lines = recorder_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("Unable to load the scan library: " + path + "; error code: "));
    // Something has to follow the prefix: the error code is written out.
    EXPECT_GT(lines[0].size(), ("Unable to load the scan library: " + path + "; error code: ").size());
    // Nothing loaded, so every entry point slot stays empty.
    EXPECT_FALSE(AnyScanCoreEntryPointLoaded());

    recorder_.clear();
    // Close after a failed load answers false and logs nothing.
    EXPECT_FALSE(controller.Close());
    EXPECT_THAT(recorder_.lines(), IsEmpty());
}

TEST_F(ScanControllerTest, ALibraryMissingAnEntryPointIsClosedAgainWithEverySlotEmpty) {
    QL_Scan_Controller controller(&CallbackRecorder::log);
    // The library loads but lacks an entry point. The controller unloads it again and empties the
    // slots it had filled.
    EXPECT_NE(controller.Init(signatures().c_str(), scanEngineMissingEntryLibrary().c_str()), 0);
    EXPECT_THAT(recorder_.lines(), ElementsAre("Failed to load at least a function from scan.dll"));
    EXPECT_FALSE(AnyScanCoreEntryPointLoaded());
    EXPECT_FALSE(isLoaded(scanEngineMissingEntryLibrary()));
    EXPECT_FALSE(controller.Close());
}

TEST_F(ScanControllerTest, AnEngineErrorStatusFromInitialisationIsLoggedAndReturned) {
    QL_Scan_Controller controller(&CallbackRecorder::log);
    // Init hands back the engine's status unchanged.
    EXPECT_EQ(controller.Init(signatures().c_str(), scanEngineInit7Library().c_str()), 7);
    // Before calling the engine, Init logs the option line and the signatures folder.
    EXPECT_THAT(recorder_.lines(), ElementsAre("all=enable", signatures(),
                                               "Error initializing scanning engines. Error status is 7"));
    // The library stays loaded until Close.
    EXPECT_TRUE(isLoaded(scanEngineInit7Library()));
    EXPECT_TRUE(controller.Close());
    EXPECT_FALSE(isLoaded(scanEngineInit7Library()));
}

TEST_F(ScanControllerTest, InitialisesTheEngineAndClosesItAgain) {
    QL_Scan_Controller controller(&CallbackRecorder::log);
    // The engine refuses a record that is not laid out as it expects, so a 0 here also checks the record.
    EXPECT_EQ(controller.Init(signatures().c_str(), scanEngineLibrary().c_str()), 0);
    EXPECT_THAT(recorder_.lines(), ElementsAre("all=enable", signatures()));
    // The entry points stay set while the engine runs.
    EXPECT_NE(pfnScanCore_Uninitialize, nullptr);

    recorder_.clear();
    EXPECT_TRUE(controller.Close());
    EXPECT_THAT(recorder_.lines(), IsEmpty());
    EXPECT_FALSE(AnyScanCoreEntryPointLoaded());
    EXPECT_FALSE(isLoaded(scanEngineLibrary()));
    // A second Close after a successful one answers false.
    EXPECT_FALSE(controller.Close());
}

TEST_F(ScanControllerTest, AnEngineThatCannotStartGivesAScannerWithoutInstance) {
    QL_Scan_Controller controller(&CallbackRecorder::log);
    // Without the signatures folder the engine fails to start with status 2. The library stays
    // loaded, so the Close below still succeeds.
    std::filesystem::remove_all(signatures());
    EXPECT_EQ(controller.Init(signatures().c_str(), scanEngineLibrary().c_str()), 2);
    EXPECT_EQ(recorder_.lines().back(), "Error initializing scanning engines. Error status is 2");

    recorder_.clear();
    {
        // On an engine that did not start, creating the instance fails with status 6, which is
        // logged, and ScanMemory refuses for lack of an instance.
        Scanner scanner(&CallbackRecorder::log, &CallbackRecorder::threat);
        EXPECT_FALSE(scanner.ScanMemory());
    }
    EXPECT_THAT(recorder_.lines(), ElementsAre("Error creating scan instance. Error status is 6",
                                               "Scan memory requested with null scan instance"));
    EXPECT_TRUE(controller.Close());
}

TEST_F(ScanControllerTest, AScannerMadeWithoutALoadedLibraryOnlyLogs) {
    // Requires that no earlier test left the library loaded.
    ASSERT_FALSE(AnyScanCoreEntryPointLoaded());
    Scanner scanner(&CallbackRecorder::log, &CallbackRecorder::threat);
    EXPECT_FALSE(scanner.ScanMemory());
    EXPECT_THAT(recorder_.lines(), ElementsAre("Error creating scan instance: the scan library is not loaded",
                                               "Scan memory requested with null scan instance"));
}

TEST_F(ScanControllerTest, AnEngineThatRefusesToShutDownKeepsTheLibrary) {
    QL_Scan_Controller controller(&CallbackRecorder::log);
    ASSERT_EQ(controller.Init(signatures().c_str(), scanEngineLibrary().c_str()), 0);
    // A live scanner holds an engine instance, so the engine refuses to shut down.
    auto scanner = std::make_unique<Scanner>(&CallbackRecorder::log, &CallbackRecorder::threat);
    recorder_.clear();
    // The engine will not shut down under a live instance.
    EXPECT_FALSE(controller.Close());
    EXPECT_THAT(recorder_.lines(), ElementsAre("Error closing scanning engines. Error status is 11"));
    // A refused shutdown keeps the library and its entry points, so the scanner can still destroy
    // its instance.
    EXPECT_TRUE(isLoaded(scanEngineLibrary()));
    EXPECT_NE(pfnScanCore_DestroyInstance, nullptr);

    recorder_.clear();
    // Destroying the scanner logs the uninit line, after which Close succeeds.
    scanner.reset();
    EXPECT_THAT(recorder_.lines(), ElementsAre("ScanCore uninit: success"));
    EXPECT_TRUE(controller.Close());
}

TEST(ScanCbkParamsText, ListsAllNineteenFieldsInRecordOrder) {
    // Extreme values: unsigned fields at their largest, negative signed fields, and a null string
    // next to an empty one.
    _ScanCbkParams p{};
    p.nStructSize = 120;
    p.nObjectType = -2;
    p.szObjectPath = "/a b/c";
    // A null string field is written as nothing, the same as the empty one below.
    p.szParentContainers = nullptr;
    p.szInnerObject = "";
    p.uObjectFlags = 4294967295u;
    p.nArchiveFlags = -7;
    p.nScanStatus = 3;
    p.nScanStatusFlags = 16;
    p.nThreatType = 1;
    p.uPid = 4000000000u;
    p.uRegHKey = 9;
    p.szThreatName = "T";
    p.szSysObjParentContainers = "spc";
    p.szSysObjInnerObject = "sio";
    p.szTempPath = "/tmp/t";
    p.uDepthLevel = 2;
    p.szLinkedToFilename = "lnk";
    p.szObjectFinalPath = "/final";
    EXPECT_EQ(ConvertScanCbkParamsToString(&p),
              "nStructSize: 120;nObjectType: -2;szObjectPath: /a b/c;szParentContainers: ;szInnerObject: ;"
              "uObjectFlags: 4294967295;nArchiveFlags: -7;nScanStatus: 3;nScanStatusFlags: 16;nThreatType: 1;"
              "uPid: 4000000000;uRegHKey: 9;szThreatName: T;szSysObjParentContainers: spc;"
              "szSysObjInnerObject: sio;szTempPath: /tmp/t;uDepthLevel: 2;szLinkedToFilename: lnk;"
              "szObjectFinalPath: /final;");
    // A null record gives an empty string.
    EXPECT_EQ(ConvertScanCbkParamsToString(nullptr), "");
}

// A scanner on the loaded engine whose callback the tests drive with records of their own.
class ScannerTest : public ScanControllerTest {
protected:
    // Each scanner test starts with the engine running on empty signatures, one scanner, and the
    // setup lines cleared.
    void SetUp() override {
        ScanControllerTest::SetUp();
        ASSERT_EQ(controller_.Init(signatures().c_str(), scanEngineLibrary().c_str()), 0);
        scanner_ = std::make_unique<Scanner>(&CallbackRecorder::log, &CallbackRecorder::threat);
        recorder_.clear();
    }

    // The scanner is freed before Close, since the engine will not shut down under a live
    // instance.
    void TearDown() override {
        scanner_.reset();
        EXPECT_TRUE(controller_.Close());
        ScanControllerTest::TearDown();
    }

    // Builds a process record like the engine's: object type 2, parent <System>, and the path as
    // both object and final path. sizeof p is the struct size. Path, parent and inner object
    // together tell one delivery's object from another's.
    static _ScanCbkParams record(std::int32_t status, std::uint32_t pid, const char* path, const char* inner = "1") {
        _ScanCbkParams p{};
        p.nStructSize = sizeof p;
        p.nObjectType = 2;
        p.szObjectPath = path;
        p.szParentContainers = "<System>";
        p.szInnerObject = inner;
        p.nScanStatus = status;
        p.uPid = pid;
        p.szObjectFinalPath = path;
        return p;
    }

    // Hands the record to the scanner as the engine would; returns the answer.
    std::int32_t deliver(const _ScanCbkParams& p) {
        // Starts at -1 so that a callback that writes no answer shows up.
        std::int32_t answer = -1;
        // Called the way the engine calls it, with the record, the answer out-parameter and the
        // scanner as context.
        Scanner::OnObjectScanComplete2(&p, &answer, scanner_.get());
        return answer;
    }

    QL_Scan_Controller controller_{&CallbackRecorder::log};
    std::unique_ptr<Scanner> scanner_;
};

TEST_F(ScannerTest, ReportObjectWritesOneLineAndCallsTheThreatCallback) {
    _ScanCbkParams p = record(3, 0, "/opt/bad tool");
    p.nObjectType = 1;
    p.nThreatType = 4;
    p.szThreatName = "Root.Kit";
    // Called directly, so no process is ended. The line and the report use the path passed in, not
    // the record's.
    scanner_->ReportObject(&p, "/opt/bad tool");
    // Null path, with status 42 and type 9 outside the known values: the line shows [unknown scan
    // status] and the reason becomes unknown threat.
    _ScanCbkParams odd = record(42, 0, nullptr);
    odd.uObjectFlags = 4294967295u;
    odd.nScanStatusFlags = -3;
    odd.nThreatType = 9;
    scanner_->ReportObject(&odd, "");
    EXPECT_THAT(recorder_.lines(),
                ElementsAre("Threat found! path=/opt/bad tool;objtype=1;objflag=0;status=[INFECTED];statusflags=0;",
                            "Threat found! path=;objtype=2;objflag=4294967295;status=[unknown scan status];"
                            "statusflags=-3;"));
    EXPECT_THAT(recorder_.threats(), ElementsAre(Threat{"/opt/bad tool", "rootkit name Root.Kit"},
                                                 Threat{"", "unknown threat"}));
}

TEST_F(ScannerTest, TheReasonIsTheThreatTypeAndTheNameWhenThereIsOne) {
    struct Case {
        std::int32_t type;
        const char* name;
        std::string reason;
    };
    // The type picks the word, and a non-empty name adds " name" and the name. An empty or null
    // name adds nothing, and an unknown type gives unknown threat.
    const Case cases[] = {
        {1, "N", "spyware name N"}, {9, nullptr, "unknown threat"}, {0, "", "virus"},
        {2, nullptr, "adware"},      {3, nullptr, "spam"},           {5, nullptr, "dialer"},
        {6, "X Y", "app name X Y"},  {7, nullptr, "archbomb"},       {-1, "Z", "unknown threat name Z"},
    };
    for (const Case& c : cases) {
        recorder_.clear();
        // The expected reason doubles as the inner object, so each case is a new object and none
        // counts as a repeat.
        _ScanCbkParams p = record(2, 0, "/x", c.reason.c_str());  // disinfected: reported, no process ended
        p.nThreatType = c.type;
        p.szThreatName = c.name;
        EXPECT_EQ(deliver(p), 1);
        // The description is empty because only a terminated process gets its path in the report.
        EXPECT_THAT(recorder_.threats(), ElementsAre(Threat{"", c.reason})) << c.type;
    }
}

TEST_F(ScannerTest, EachScanStatusHasItsAction) {
    ScanTarget target(folder_.path());
    const std::string pid = std::to_string(target.pid());
    // Signals are only recorded, so the target keeps running through every case.
    recordSignals();
    enum Action { nothing, report, terminate };
    struct Case {
        std::int32_t status;
        const char* text;
        Action action;
    };
    // Statuses 3, 4 and 7 end the process; 0, 2, 5, 6, 9 and 11 are reported without a signal. The
    // rest, unknown values included, give only the Scan line.
    const Case cases[] = {
        {0, "[SCAN FAILED]", report},  {1, "[clean]", nothing},
        {2, "[DISINFECTED]", report},  {3, "[INFECTED]", terminate},
        {4, "[SUSPICIOUS]", terminate}, {5, "[DELETED]", report},
        {6, "[MOVED]", report},        {7, "[HIDDEN]", terminate},
        {8, "[UPDATEFAILED]", nothing}, {9, "[WILL BE DELETED AFTER REBOOT]", report},
        {10, "[PASSWORD PROTECTED]", nothing}, {11, "[MOVED AFTER REBOOT]", report},
        {12, "[unknown scan status]", nothing}, {-1, "[unknown scan status]", nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        recorder_.clear();
        RecordingSender::pids().clear();
        // A new inner object each time, so no delivery counts as a repeat of the one before.
        std::string inner = "object " + std::to_string(c.status);  // a new object each time
        _ScanCbkParams p = record(c.status, static_cast<std::uint32_t>(target.pid()), target.path().c_str(),
                                  inner.c_str());
        EXPECT_EQ(deliver(p), 1);

        auto lines = recorder_.lines();
        ASSERT_FALSE(lines.empty());
        // Every delivery first logs the whole record.
        EXPECT_EQ(lines[0], "Scan: " + ConvertScanCbkParamsToString(&p));
        lines.erase(lines.begin());
        std::string found = "Threat found! path=" + target.path() + ";objtype=2;objflag=0;status=" + c.text +
                            ";statusflags=0;";
        switch (c.action) {
            case nothing:
                EXPECT_THAT(lines, IsEmpty());
                EXPECT_THAT(recorder_.threats(), IsEmpty());
                EXPECT_THAT(RecordingSender::pids(), IsEmpty());
                break;
            case report:
                EXPECT_THAT(lines, ElementsAre(found));
                EXPECT_THAT(recorder_.threats(), ElementsAre(Threat{"", "virus"}));
                EXPECT_THAT(RecordingSender::pids(), IsEmpty());
                break;
            case terminate:
                // For an ended process the order is the signal line, the kill line, then the
                // threat line, and the report carries the looked-up path.
                EXPECT_THAT(lines, ElementsAre("ProcessScanner: Terminated pid " + pid,
                                               "Process killed: " + target.path(), found));
                EXPECT_THAT(recorder_.threats(), ElementsAre(Threat{target.path(), "virus"}));
                EXPECT_THAT(RecordingSender::pids(), ElementsAre(target.pid()));
                break;
        }
    }
}

TEST_F(ScannerTest, AFailedObjectAskedAboutAgainRightAwayIsReportedOnce) {
    struct Delivery {
        std::int32_t status;
        const char* path;
        const char* parent;
        const char* inner;
        bool reported;
        std::int32_t answer;
    };
    struct Case {
        const char* what;
        std::vector<Delivery> deliveries;
    };
    // A failed object equal to the one just delivered answers 5 and is not reported, but only once
    // in a row: a third delivery is reported again. A change of path or parent makes it a
    // different object, as does a null inner object against an empty one, and a clean delivery
    // counts as the first.
    const Case cases[] = {
        {"the same object three times",
         {{0, "/a", "<System>", "1", true, 1}, {0, "/a", "<System>", "1", false, 5}, {0, "/a", "<System>", "1", true, 1}}},
        {"another object in between",
         {{0, "/a", "<System>", "1", true, 1}, {0, "/b", "<System>", "1", true, 1}, {0, "/a", "<System>", "1", true, 1}}},
        {"only the parent differs",
         {{0, "/a", "<System>", "1", true, 1}, {0, "/a", "<Other>", "1", true, 1}}},
        {"an absent inner object is not an empty one",
         {{0, "/a", nullptr, nullptr, true, 1}, {0, "/a", nullptr, "", true, 1}, {0, "/a", nullptr, "", false, 5}}},
        {"a clean report counts as the first",
         {{1, "/a", "<System>", "1", false, 1}, {0, "/a", "<System>", "1", false, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh object to start from: the last one of the previous case must not count.
        deliver(record(1, 0, "/reset", "reset"));
        for (const Delivery& d : c.deliveries) {
            recorder_.clear();
            _ScanCbkParams p = record(d.status, 0, d.path, d.inner);
            p.szParentContainers = d.parent;
            EXPECT_EQ(deliver(p), d.answer);
            EXPECT_EQ(recorder_.threats().size(), d.reported ? 1u : 0u);
        }
    }
}

TEST_F(ScannerTest, NeverSignalsInitItsOwnProcessOrIdentifiersOutOfRange) {
    recordSignals();
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    // One past the largest identifier the system hands out.
    const std::uint32_t beyond = static_cast<std::uint32_t>(largestProcessIdentifier()) + 1;
    // Init, the test's own process, one past the largest, and values beyond the signed range.
    for (std::uint32_t pid : {0u, 1u, self, beyond, static_cast<std::uint32_t>(INT_MAX) + 1u, UINT_MAX}) {
        SCOPED_TRACE(pid);
        recorder_.clear();
        std::string inner = std::to_string(pid);
        deliver(record(3, pid, "/bin/sh", inner.c_str()));
        // Refused before any signal: beside the Scan line only the refusal line appears, and
        // nothing is reported.
        EXPECT_THAT(recorder_.linesBesideScans(),
                    ElementsAre("ProcessScanner: will not terminate pid " + std::to_string(pid)));
        EXPECT_THAT(recorder_.threats(), IsEmpty());
        // TerminateProcess returns an empty path when it refuses.
        EXPECT_EQ(Scanner::TerminateProcess(scanner_.get(), pid), "");
    }
    EXPECT_THAT(RecordingSender::pids(), IsEmpty());
}

TEST_F(ScannerTest, LooksThePathUpBeforeTheSignal) {
    ScanTarget target(folder_.path());
    // Once signalled the process is gone and its path can no longer be read.
    recordSignals([&](const ProcessHandle&) {
        target.kill();
        return 0;
    });
    deliver(record(7, static_cast<std::uint32_t>(target.pid()), target.path().c_str()));
    EXPECT_THAT(recorder_.linesBesideScans(),
                ElementsAre("ProcessScanner: Terminated pid " + std::to_string(target.pid()),
                            "Process killed: " + target.path(), StartsWith("Threat found! path=" + target.path())));
    EXPECT_THAT(recorder_.threats(), ElementsAre(Threat{target.path(), "virus"}));
}

TEST_F(ScannerTest, AProcessThatCannotBeSignalledIsLoggedNotReported) {
    // The largest identifier is never handed out, so no process has it.
    const std::uint32_t none = static_cast<std::uint32_t>(largestProcessIdentifier());
    // The real sender is in place here; the failure is logged with the code -1 and nothing is
    // reported.
    deliver(record(4, none, "/gone"));
    EXPECT_THAT(recorder_.linesBesideScans(),
                ElementsAre("ProcessScanner: can not terminate pid " + std::to_string(none) + "; Error code: -1"));
    EXPECT_THAT(recorder_.threats(), IsEmpty());
}

TEST_F(ScannerTest, ATerminatedProcessWithoutAKnownPathIsNotReported) {
    const std::uint32_t none = static_cast<std::uint32_t>(largestProcessIdentifier());
    // The recording sender answers 0, so the termination counts as done. No process has the
    // identifier, so no path is found and nothing is reported.
    recordSignals();
    deliver(record(3, none, "/gone"));
    EXPECT_THAT(recorder_.linesBesideScans(), ElementsAre("ProcessScanner: Terminated pid " + std::to_string(none)));
    EXPECT_THAT(recorder_.threats(), IsEmpty());
    EXPECT_EQ(Scanner::GetPathByPID(none), "");
}

TEST_F(ScannerTest, TheReportedPathOfAProcessWhoseFileWasRemovedIsTheFilesPath) {
    // A program that removes its own file after starting is still reported under the path it ran from,
    // and a file really named with the system's removal mark keeps its name.
    ScanTarget removed(folder_.path(), "removed");
    ScanTarget oddlyNamed(folder_.path(), "named (deleted)");
    // Before removal, the path is the file's path.
    ASSERT_EQ(Scanner::GetPathByPID(static_cast<std::uint32_t>(removed.pid())), removed.path());
    std::filesystem::remove(removed.path());
    // After the file is removed, the reported path is unchanged.
    EXPECT_EQ(Scanner::GetPathByPID(static_cast<std::uint32_t>(removed.pid())), removed.path());
    EXPECT_EQ(Scanner::GetPathByPID(static_cast<std::uint32_t>(oddlyNamed.pid())), oddlyNamed.path());
}

TEST_F(ScannerTest, ScansTheRunningProcessesEndsTheThreatsAndReportsTheFindings) {
    ScanTarget infected(folder_.path(), "infected");
    ScanTarget suspicious(folder_.path(), "suspicious");
    ScanTarget hidden(folder_.path(), "hidden");
    ScanTarget disinfected(folder_.path(), "disinfected");
    ScanTarget failed(folder_.path(), "failed");
    // Statuses 3, 4 and 7 end their processes, while 2 and 0 are reported and left running. Types
    // 1, 0, 4, 2 and 0 give spyware, virus, rootkit, adware and virus.
    writeSignatures(infected.signatureLine(3, 1, "Test.Infected") + suspicious.signatureLine(4, 0) +
                    hidden.signatureLine(7, 4) + disinfected.signatureLine(2, 2) + failed.signatureLine(0, 0));

    EXPECT_TRUE(scanner_->ScanMemory());

    EXPECT_EQ(infected.waitForEnd(), SIGTERM);
    EXPECT_EQ(suspicious.waitForEnd(), SIGTERM);
    EXPECT_EQ(hidden.waitForEnd(), SIGTERM);
    EXPECT_EQ(disinfected.finish(), 0) << "reported, but left running";
    EXPECT_EQ(failed.finish(), 0);

    // Unordered because the engine visits processes in its own order; only the ended processes
    // carry their path.
    EXPECT_THAT(recorder_.threats(),
                UnorderedElementsAreArray({Threat{infected.path(), "spyware name Test.Infected"},
                                           Threat{suspicious.path(), "virus"}, Threat{hidden.path(), "rootkit"},
                                           Threat{"", "adware"}, Threat{"", "virus"}}));

    auto lines = recorder_.lines();
    const std::string infectedPid = std::to_string(infected.pid());
    // Finds the infected process's Scan line by its uPid field. The semicolons on both sides keep
    // one pid from matching inside a longer one.
    auto scanLine = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind("Scan: ", 0) == 0 && l.find(";uPid: " + infectedPid + ";") != std::string::npos;
    });
    ASSERT_NE(scanLine, lines.end());
    // At least four lines from the Scan line on: the line itself and the three that must follow it
    // directly.
    ASSERT_GE(lines.end() - scanLine, 4);
    EXPECT_THAT(std::vector<std::string>(scanLine + 1, scanLine + 4),
                ElementsAre("ProcessScanner: Terminated pid " + infectedPid, "Process killed: " + infected.path(),
                            "Threat found! path=" + infected.path() + ";objtype=2;objflag=0;status=[INFECTED];"
                                                                      "statusflags=0;"));

    // The engine asks once more about the object it failed on; the second answer lets it move on.
    const std::string failedPid = ";uPid: " + std::to_string(failed.pid()) + ";";
    auto failedScans = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind("Scan: ", 0) == 0 && l.find(failedPid) != std::string::npos;
    });
    // Exactly two: the second delivery answers 5 and is not reported, and no third one comes.
    EXPECT_EQ(failedScans, 2);
    // No memscan error line, so the scan ended without error.
    EXPECT_THAT(recorder_.linesStartingWith("ScanCore memscan"), IsEmpty());
}

TEST_F(ScannerTest, AStoppingScannerAnswersTwoAndScansNoMore) {
    bool stopped = false;
    // The hook runs on the scanning thread, so Stop is called from inside the engine's first
    // callback.
    recorder_.setOnLine([&](const std::string& line) {
        if (!stopped && line.rfind("Scan: ", 0) == 0) {
            stopped = true;
            scanner_->Stop();
        }
    });
    // Stopped inside its first callback, the scan ends with status 9 and returns false.
    EXPECT_FALSE(scanner_->ScanMemory());
    EXPECT_EQ(recorder_.linesStartingWith("Scan: ").size(), 1u);
    EXPECT_THAT(recorder_.linesBesideScans(), ElementsAre("ScanCore memscan: error, status = 9"));

    recorder_.clear();
    // A stopped scanner does not call the engine again and logs nothing.
    EXPECT_FALSE(scanner_->ScanMemory());
    EXPECT_THAT(recorder_.lines(), IsEmpty());

    // Once stopping, every answer is 2, also where it would otherwise be 5.
    EXPECT_EQ(deliver(record(0, 0, "/again", "x")), 2);
    EXPECT_EQ(deliver(record(0, 0, "/again", "x")), 2);
    EXPECT_EQ(deliver(record(1, 0, "/clean", "y")), 2);
}

TEST_F(ScannerTest, DestroyingAScannerFromAnotherThreadEndsItsScanFirst) {
    // Tells the destroyer thread that the scan is inside its first callback.
    std::promise<void> scanning;
    std::thread destroyer;
    bool first = true;
    Scanner* scanner = scanner_.get();
    // On the first Scan line, holds the callback until the other thread's destructor has set the
    // stop flag, so the destructor finds a scan still in progress.
    recorder_.setOnLine([&](const std::string& line) {
        if (!first || line.rfind("Scan: ", 0) != 0) return;
        first = false;
        scanning.set_value();
        // The destructor sets the stop flag before it waits for this scan; nothing signals that moment.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!scanner->IsStopping() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    destroyer = std::thread([&] {
        scanning.get_future().wait();
        // The destructor runs on this thread while ScanMemory is still under way on the test
        // thread.
        scanner_.reset();
    });
    // Returns false because the stop reached the scan inside its first callback.
    EXPECT_FALSE(scanner->ScanMemory());
    destroyer.join();
    EXPECT_EQ(recorder_.linesStartingWith("Scan: ").size(), 1u);
    // The scan's error line comes before the uninit line from destruction, so the scan ended
    // before the instance was destroyed.
    EXPECT_THAT(recorder_.linesBesideScans(),
                ElementsAre("ScanCore memscan: error, status = 9", "ScanCore uninit: success"));
}

}  // namespace
}  // namespace hvkcpp
