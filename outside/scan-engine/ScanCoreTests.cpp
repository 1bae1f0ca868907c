// The engine library as a daemon would load it: statuses, the records it reports, and how it follows the
// callback's answers.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "outside/scan-engine/ScanCore.h"
#include "outside/scan-engine/ScanEngineBuilds.h"
#include "outside/scan-engine/ScanTarget.h"
#include "outside/scan-engine/SignatureFile.h"
#include "platform/testing/TemporaryFolder.h"

namespace outside::scan_engine {
namespace {

using platform::testing::TemporaryFolder;
using platform::testing::writeFile;

// Written in the 8-4-4-4-12 form that the init record requires.
const char* const kGuid = "7e3f1a9c-52d4-4b8e-a0c6-3d9f25e18b74";

// A copy of what the callback saw, since the record's texts live only during the call.
struct Seen {
    int32_t structSize, objectType, scanStatus, threatType;
    uint32_t pid;
    // nullopt records a null pointer from the engine, so a test can tell a missing text from an
    // empty one.
    std::optional<std::string> path, parent, inner, threatName, finalPath;
};

// The text is copied because the record's pointers are valid only during the callback.
std::optional<std::string> text(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

class ScanCore : public ::testing::Test {
public:
    void SetUp() override {
        // RTLD_NOW makes unresolvable references fail here rather than at first call. RTLD_LOCAL
        // keeps the library's symbols reachable only through this handle, which fn uses.
        library_ = ::dlopen(scanEngineLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << ::dlerror();
        // Reopening an already loaded library returns the same image, so engine state may remain
        // from an earlier test. reset shuts it down first.
        reset();
    }

    // Fresh signatures (an empty file), a valid record, the engine shut down.
    void reset() {
        // Uninitialize with nothing started returns OK (see the last test), so reset can always
        // call it.
        fn<decltype(&ScanCore_Uninitialize)>("ScanCore_Uninitialize")();
        std::filesystem::remove_all(signaturesFolder());
        writeSignatures("");
        // Value-initialisation zeroes every reserved byte, which the engine requires.
        params_ = _ScanCoreInitParams{};
        params_.nStructSize = sizeof params_;
        params_.szInstallationGuid = kGuid;
        params_.szEngineOptions = "all=enable";
    }

    void TearDown() override {
        // The instance is destroyed first because Uninitialize returns SCANCORE_E_INSTANCES_ALIVE
        // while any instance exists.
        if (instance_) fn<decltype(&ScanCore_DestroyInstance)>("ScanCore_DestroyInstance")(instance_);
        if (library_) {
            fn<decltype(&ScanCore_Uninitialize)>("ScanCore_Uninitialize")();
            ::dlclose(library_);
        }
    }

    template <typename F>
    F fn(const char* name) {
        auto f = reinterpret_cast<F>(::dlsym(library_, name));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void. A missing symbol is logged by name before the test calls through null.
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    std::string signaturesFolder() const { return folder_ / "signatures"; }
    // The "ready" case checks that a successful initialisation leaves this path as a directory.
    std::string workFolder() const { return folder_ / "work/engine"; }

    // Replaces the signature file with one rename, as an update does.
    void writeSignatures(const std::string& contents) {
        std::string folder = signaturesFolder();
        // Writing a side file and renaming it replaces signatures.txt in one step, so the engine
        // reads either the whole old file or the whole new one.
        writeFile(folder + "/next", contents);
        std::filesystem::rename(folder + "/next", folder + "/" + std::string(kSignatureFileName));
    }

    int32_t initialize() {
        return fn<decltype(&ScanCore_InitializeEx)>("ScanCore_InitializeEx")(signaturesFolder().c_str(),
                                                                              workFolder().c_str(), 0, &params_);
    }

    void createInstance() {
        ASSERT_EQ(initialize(), SCANCORE_OK);
        ASSERT_EQ(fn<decltype(&ScanCore_CreateInstance)>("ScanCore_CreateInstance")(&instance_), SCANCORE_OK);
        // `this` is the callback context, which lets the static callback reach seen_ and answer_.
        ASSERT_EQ(fn<decltype(&ScanCore_SetScanCallback2)>("ScanCore_SetScanCallback2")(instance_, &ScanCore::callback,
                                                                                         this),
                  SCANCORE_OK);
    }

    // Scans the running processes; returns the final status.
    int32_t scanSystem() {
        // Cleared so that seen_ and seenFor cover only this scan.
        seen_.clear();
        // The -1 starting values show whether the engine wrote each out parameter.
        int32_t status = -1, flags = -1;
        intptr_t result = -1;
        // Object type 0 with "<System>" asks for the running processes. The entry point's own
        // return value is ignored; only the final status is returned.
        fn<decltype(&ScanCore_ScanObject)>("ScanCore_ScanObject")(instance_, 0, "<System>", 0, &status, &flags,
                                                                  &result, 0, "<System>");
        EXPECT_EQ(flags, 0);
        EXPECT_EQ(result, 0);
        return status;
    }

    std::vector<Seen> seenFor(pid_t pid) const {
        std::vector<Seen> out;
        for (const Seen& s : seen_)
            if (s.pid == static_cast<uint32_t>(pid)) out.push_back(s);
        return out;
    }

    static void callback(const _ScanCbkParams* p, int32_t* answer, void* context) {
        auto* self = static_cast<ScanCore*>(context);
        self->seen_.push_back(Seen{p->nStructSize, p->nObjectType, p->nScanStatus, p->nThreatType, p->uPid,
                                   text(p->szObjectPath), text(p->szParentContainers), text(p->szInnerObject),
                                   text(p->szThreatName), text(p->szObjectFinalPath)});
        // With no answer_ set, *answer keeps the value the engine put there; the retry test relies
        // on that being 1.
        if (self->answer_) *answer = self->answer_(*p);
    }

    TemporaryFolder folder_;
    void* library_ = nullptr;
    void* instance_ = nullptr;
    _ScanCoreInitParams params_{};
    std::vector<Seen> seen_;
    std::function<int32_t(const _ScanCbkParams&)> answer_;
};

TEST_F(ScanCore, InitialisationChecksItsFoldersAndRecord) {
    struct Case {
        const char* what;
        std::function<void(ScanCore&)> arrange;
        int32_t status;
    };
    // 152 is a size other than the 160 the header requires.
    const Case cases[] = {
        {"ready", [](ScanCore&) {}, SCANCORE_OK},
        {"no signatures folder", [](ScanCore& t) { std::filesystem::remove_all(t.signaturesFolder()); },
         SCANCORE_E_NO_SIGNATURES_FOLDER},
        {"no signature file",
         [](ScanCore& t) { std::filesystem::remove(t.signaturesFolder() + "/" + std::string(kSignatureFileName)); },
         SCANCORE_E_SIGNATURES_UNREADABLE},
        {"malformed signature file", [](ScanCore& t) { t.writeSignatures("not a digest 3 0\n"); },
         SCANCORE_E_SIGNATURES_MALFORMED},
        {"wrong record size", [](ScanCore& t) { t.params_.nStructSize = 152; }, SCANCORE_E_INVALID_ARGUMENT},
        {"GUID not in GUID form", [](ScanCore& t) { t.params_.szInstallationGuid = "7e3f1a9c52d44b8ea0c63d9f25e18b74"; },
         SCANCORE_E_INVALID_ARGUMENT},
        {"a reserved byte set", [](ScanCore& t) { t.params_.reserved2[3] = 1; }, SCANCORE_E_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // reset shuts down the engine left running by the "ready" case and undoes what the
        // previous arrange changed.
        reset();
        c.arrange(*this);
        EXPECT_EQ(initialize(), c.status);
        if (c.status == SCANCORE_OK) {
            EXPECT_TRUE(std::filesystem::is_directory(workFolder()));
        }
    }
}

TEST_F(ScanCore, ReportsEachProcessWithItsEntryAndEveryOtherAsClean) {
    ScanTarget target(folder_.path());
    writeSignatures(target.signatureLine(SCANCORE_STATUS_INFECTED, 4, "Rootkit.Test sample"));
    createInstance();

    EXPECT_EQ(scanSystem(), SCANCORE_OK);

    auto found = seenFor(target.pid());
    // Exactly one record, because the target's digest matches no other process.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].structSize, 120);
    EXPECT_EQ(found[0].objectType, SCANCORE_OBJECT_PROCESS);
    EXPECT_EQ(found[0].path, target.path());
    EXPECT_EQ(found[0].finalPath, target.path());
    EXPECT_EQ(found[0].parent, "<System>");
    // The inner object is the process identifier as decimal text, e.g. "4321".
    EXPECT_EQ(found[0].inner, std::to_string(target.pid()));
    EXPECT_EQ(found[0].scanStatus, SCANCORE_STATUS_INFECTED);
    EXPECT_EQ(found[0].threatType, 4);
    EXPECT_EQ(found[0].threatName, "Rootkit.Test sample");

    // The test process's own executable is not listed, so it comes back clean with no threat type
    // and a null name.
    auto self = seenFor(::getpid());
    ASSERT_EQ(self.size(), 1u);
    EXPECT_EQ(self[0].scanStatus, SCANCORE_STATUS_CLEAN);
    EXPECT_EQ(self[0].threatType, SCANCORE_THREAT_NONE);
    EXPECT_EQ(self[0].threatName, std::nullopt);

    _ScanCoreStatistics statistics{};
    statistics.nStructSize = sizeof statistics;
    ASSERT_EQ(fn<decltype(&ScanCore_GetScanStatistics)>("ScanCore_GetScanStatistics")(instance_, &statistics),
              SCANCORE_OK);
    // One callback per scanned object, so the two counts agree. Only the target is non-clean, so
    // exactly one object is reported.
    EXPECT_EQ(statistics.objectsScanned, seen_.size());
    EXPECT_EQ(statistics.objectsReported, 1u);
}

TEST_F(ScanCore, AnswerTwoEndsTheScan) {
    createInstance();
    // Stopping on the first record leaves exactly one record, and the scan ends with
    // SCANCORE_E_SCAN_STOPPED.
    answer_ = [](const _ScanCbkParams&) { return SCANCORE_ANSWER_STOP; };
    EXPECT_EQ(scanSystem(), SCANCORE_E_SCAN_STOPPED);
    EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(ScanCore, AFailedObjectIsAskedAboutAgainUntilSkippedOrThreeTimes) {
    ScanTarget target(folder_.path());
    writeSignatures(target.signatureLine(SCANCORE_STATUS_FAILED));
    createInstance();

    int reports = 0;
    answer_ = [&](const _ScanCbkParams& p) {
        // Other processes get CONTINUE so that only the target's reports are counted.
        if (p.uPid != static_cast<uint32_t>(target.pid())) return SCANCORE_ANSWER_CONTINUE;
        // Trace: report 1 answers CONTINUE, so the engine tries again; report 2 answers SKIP, so
        // there are 2 reports in all.
        return ++reports == 2 ? SCANCORE_ANSWER_SKIP : SCANCORE_ANSWER_CONTINUE;
    };
    EXPECT_EQ(scanSystem(), SCANCORE_OK);
    EXPECT_EQ(seenFor(target.pid()).size(), 2u);

    answer_ = nullptr;  // always the default answer, 1
    EXPECT_EQ(scanSystem(), SCANCORE_OK);
    // Answering 1 every time gives the first try plus two retries, then the engine moves on.
    EXPECT_EQ(seenFor(target.pid()).size(), 3u);
}

TEST_F(ScanCore, AScanAfterAnUpdateUsesTheNewSignatureFile) {
    ScanTarget target(folder_.path());
    // One instance, initialised once, serves all three scans; the engine picks up each new
    // signature file at scan time.
    createInstance();
    ASSERT_EQ(scanSystem(), SCANCORE_OK);
    ASSERT_EQ(seenFor(target.pid()).size(), 1u);
    EXPECT_EQ(seenFor(target.pid())[0].scanStatus, SCANCORE_STATUS_CLEAN);

    writeSignatures(target.signatureLine(SCANCORE_STATUS_HIDDEN, 4));
    ASSERT_EQ(scanSystem(), SCANCORE_OK);
    ASSERT_EQ(seenFor(target.pid()).size(), 1u);
    EXPECT_EQ(seenFor(target.pid())[0].scanStatus, SCANCORE_STATUS_HIDDEN);

    // A broken file is reported as such rather than scanned with stale signatures.
    writeSignatures("garbage\n");
    EXPECT_EQ(scanSystem(), SCANCORE_E_SIGNATURES_MALFORMED);
}

TEST_F(ScanCore, ScanPathReportsTheFile) {
    ScanTarget target(folder_.path());
    writeSignatures(target.signatureLine(SCANCORE_STATUS_SUSPICIOUS, 6));
    createInstance();
    int32_t status = -1;
    EXPECT_EQ(fn<decltype(&ScanCore_ScanPath)>("ScanCore_ScanPath")(instance_, target.path().c_str(), &status),
              SCANCORE_OK);
    // The out value is the scan's final status, while the file's own result (suspicious) arrives
    // in the record.
    EXPECT_EQ(status, SCANCORE_OK);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].objectType, SCANCORE_OBJECT_FILE);
    EXPECT_EQ(seen_[0].scanStatus, SCANCORE_STATUS_SUSPICIOUS);
    // File objects carry pid 0.
    EXPECT_EQ(seen_[0].pid, 0u);
}

TEST_F(ScanCore, InstancesNeedAnEngineAndKeepItFromShuttingDown) {
    void* instance = nullptr;
    EXPECT_EQ(fn<decltype(&ScanCore_CreateInstance)>("ScanCore_CreateInstance")(&instance),
              SCANCORE_E_NOT_INITIALIZED);
    auto uninitialize = fn<decltype(&ScanCore_Uninitialize)>("ScanCore_Uninitialize");
    EXPECT_EQ(uninitialize(), SCANCORE_OK);  // nothing started, nothing to undo

    createInstance();
    EXPECT_EQ(uninitialize(), SCANCORE_E_INSTANCES_ALIVE);
    auto destroy = fn<decltype(&ScanCore_DestroyInstance)>("ScanCore_DestroyInstance");
    EXPECT_EQ(destroy(instance_), SCANCORE_OK);
    // A second destroy on the same pointer is rejected instead of acted on.
    EXPECT_EQ(destroy(instance_), SCANCORE_E_INVALID_ARGUMENT);  // already gone
    // Cleared so that TearDown does not destroy the instance again.
    instance_ = nullptr;
    EXPECT_EQ(uninitialize(), SCANCORE_OK);
}

}  // namespace
}  // namespace outside::scan_engine
