// The update library as a daemon would load it: downloads over file:// and HTTPS, the events it reports,
// staging and atomic installation, and its failures.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "outside/scan-engine/ScanTarget.h"
#include "outside/scan-engine/SignatureFile.h"
#include "outside/update-sdk/QLUpdSdk.h"
#include "outside/update-sdk/UpdateSdkBuilds.h"
#include "outside/url-status-service/UrlStatusServer.h"
#include "platform/testing/Flag.h"
#include "platform/testing/TemporaryFolder.h"

namespace outside::update_sdk {
namespace {

using platform::testing::readFile;
using platform::testing::TemporaryFolder;
using platform::testing::writeFile;
using url_status_service::UrlStatusServer;

// Two one-line signature files that differ in their whole 64-character first field, so the content
// alone tells which one is installed, staged or kept. Each is 64 + 16 = 80 bytes.
const std::string kOld = std::string(64, 'a') + " 3 0 Old.Threat\n";
const std::string kNew = std::string(64, 'b') + " 4 1 New.Threat\n";

// One HTTPS server for the binary; the library reads the installation's CA file once, so it must be set
// before any test loads the library.
class SignatureServer : public ::testing::Environment {
public:
    // A global environment's SetUp runs once before the first test. setenv with overwrite 1
    // replaces any VX_CA_FILE the process started with.
    void SetUp() override {
        server() = std::make_unique<UrlStatusServer>();
        ::setenv("VX_CA_FILE", server()->caFile().c_str(), 1);
    }
    // Resetting ends the server process and removes its folder before the binary exits.
    void TearDown() override { server().reset(); }
    // The function-local static is the one server the fixture and tests reach. It is null outside
    // SetUp and TearDown.
    static std::unique_ptr<UrlStatusServer>& server() {
        static std::unique_ptr<UrlStatusServer> s;
        return s;
    }
};
// gtest takes ownership of the environment. The variable exists only so that registration runs
// during static initialization.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new SignatureServer);

// One callback call as recorded. value stays 0 for events other than 60 and 70, and when data is
// null.
struct Event {
    int32_t event;
    uint64_t value;  // what data pointed to for 60 and 70
};

class QLUpdSdk : public ::testing::Test {
protected:
    // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps them out of the global
    // namespace. The local, cache and source folders are all the one folder holding kOld. So the
    // staged file sits beside the installed one, and each download is compared with kOld.
    void SetUp() override {
        library_ = ::dlopen(updateSdkLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << ::dlerror();
        updater_ = fn<decltype(&QLUpdSdkCreate)>("QLUpdSdkCreate")();
        ASSERT_NE(updater_, nullptr);
        std::filesystem::create_directories(local());
        writeFile(installed(), kOld);
        configure(QLUPD_OPT_LOCAL_FOLDER, local().data());
        configure(QLUPD_OPT_CACHE_FOLDER, local().data());
        configure(QLUPD_OPT_SOURCE_FOLDER, local().data());
        // A static member converts to the C function pointer. The fixture pointer passed as
        // context is how the callback reaches events_.
        configure(QLUPD_OPT_CALLBACK, reinterpret_cast<void*>(&QLUpdSdk::callback));
        configure(QLUPD_OPT_CALLBACK_CONTEXT, this);
    }

    // Destroy runs before dlclose because the function lives in the library being closed. The
    // guards cover a SetUp that failed before setting either pointer.
    void TearDown() override {
        if (updater_) fn<decltype(&QLUpdSdkDestroy)>("QLUpdSdkDestroy")(updater_);
        if (library_) ::dlclose(library_);
    }

    // Resolves the entry point by name on every call. A missing symbol is recorded as a non-fatal
    // failure and null is returned.
    template <typename F>
    F fn(const char* name) {
        auto f = reinterpret_cast<F>(::dlsym(library_, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    // An ASSERT in a void helper returns only from the helper, so the test goes on; the option
    // number in the message identifies which option failed.
    void configure(int32_t option, void* value) {
        ASSERT_EQ(fn<decltype(&QLUpdSdkSetOption)>("QLUpdSdkSetOption")(updater_, option, value), QLUPD_OK) << option;
    }
    // url_ keeps the string alive for the rest of the test, so the raw pointer handed to the
    // library stays valid whether or not it copies it.
    void serveFrom(const std::string& url) {
        url_ = url;
        configure(QLUPD_OPT_SERVER_URL, url_.data());
    }

    // Clearing first means each assertion sees only the events of this one call.
    int32_t update() {
        events_.clear();
        return fn<decltype(&QLUpdSdkPerformUpdate)>("QLUpdSdkPerformUpdate")(updater_);
    }
    int32_t install() {
        events_.clear();
        return fn<decltype(&QLUpdSdkPerformInstall)>("QLUpdSdkPerformInstall")(updater_);
    }

    // Drops the values, so a whole event sequence can be compared with one vector.
    std::vector<int32_t> eventNumbers() const {
        std::vector<int32_t> out;
        for (const Event& e : events_) out.push_back(e.event);
        return out;
    }

    std::string local() const { return folder_ / "signatures"; }
    std::string installed() const { return local() + "/" + std::string(scan_engine::kSignatureFileName); }
    std::string staged() const { return installed() + ".staged"; }
    std::string httpsUrl(const std::string& name) const {
        return "https://" + SignatureServer::server()->host() + "/" + name;
    }
    void publish(const std::string& name, const std::string& contents) const {
        writeFile((SignatureServer::server()->staticFolder() / name).string(), contents);
    }

    // Dereferences data only for events 60 and 70, whose data the header defines as uint64_t.
    // After recording, onEvent_ lets a test act from inside the callback, on the thread running
    // the update.
    static int32_t callback(int32_t event, void* data, void* context) {
        auto* self = static_cast<QLUpdSdk*>(context);
        uint64_t value = data && (event == 60 || event == 70) ? *static_cast<const uint64_t*>(data) : 0;
        self->events_.push_back({event, value});
        if (self->onEvent_) self->onEvent_(event);
        return 0;
    }

    TemporaryFolder folder_;
    void* library_ = nullptr;
    void* updater_ = nullptr;
    std::string url_;
    std::vector<Event> events_;
    std::function<void(int32_t)> onEvent_;
};

// kNew is 80 bytes, so TOTAL_SIZE and the final PROGRESS both carry 80. DOWNLOADED comes after
// them, with kOld still installed.
TEST_F(QLUpdSdk, DownloadsFromAFileAddressStagesThenInstallsInOneStep) {
    writeFile(folder_ / "server/sig64bit", kNew);
    serveFrom("file://" + (folder_ / "server/sig64bit"));

    ASSERT_EQ(update(), QLUPD_OK);
    EXPECT_EQ(readFile(installed()), kOld) << "a download alone changes nothing the engine reads";
    EXPECT_EQ(readFile(staged()), kNew);
    // The list is STARTED, TOTAL_SIZE, one or more PROGRESS, then DOWNLOADED. The PROGRESS events
    // are checked from the end because their number is not fixed.
    ASSERT_GE(events_.size(), 4u);
    EXPECT_EQ(events_.front().event, QLUPD_EVENT_STARTED);
    EXPECT_EQ(events_[1].event, QLUPD_EVENT_TOTAL_SIZE);
    EXPECT_EQ(events_[1].value, kNew.size());
    EXPECT_EQ(events_[events_.size() - 2].event, QLUPD_EVENT_PROGRESS);
    EXPECT_EQ(events_[events_.size() - 2].value, kNew.size());
    EXPECT_EQ(events_.back().event, QLUPD_EVENT_DOWNLOADED);

    // SAVE_INSTALL is set only between update and install, so install is what honours it.
    int32_t keep = 1;
    configure(QLUPD_OPT_SAVE_INSTALL, &keep);
    ASSERT_EQ(install(), QLUPD_OK);
    EXPECT_EQ(eventNumbers(), std::vector<int32_t>{QLUPD_EVENT_INSTALLED});
    EXPECT_EQ(readFile(installed()), kNew);
    EXPECT_EQ(readFile(installed() + ".previous"), kOld);
    EXPECT_FALSE(std::filesystem::exists(staged()));
    // Nothing but the files themselves is left behind.
    std::set<std::string> expected = {"signatures.txt", "signatures.txt.previous"};
    std::set<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(local())) entries.insert(e.path().filename().string());
    EXPECT_EQ(entries, expected);

    // With nothing staged an install has nothing to do.
    ASSERT_EQ(install(), QLUPD_OK);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(readFile(installed()), kNew);
}

// The server offers the installed kOld. The update removes the staged leftover, so the later
// install has nothing to put in place.
TEST_F(QLUpdSdk, TheInstalledFileAgainIsNoUpdate) {
    writeFile(folder_ / "server/sig64bit", kOld);
    serveFrom("file://" + (folder_ / "server/sig64bit"));
    writeFile(staged(), kNew);  // left over from an earlier download that never got installed

    ASSERT_EQ(update(), QLUPD_OK);
    EXPECT_EQ(events_.back().event, QLUPD_EVENT_NO_UPDATE);
    EXPECT_FALSE(std::filesystem::exists(staged()));
    ASSERT_EQ(install(), QLUPD_OK);
    EXPECT_EQ(readFile(installed()), kOld);
}

// Each case must fail with its status, leave no staged file and leave kOld installed.
TEST_F(QLUpdSdk, FailedDownloadsStageNothing) {
    struct Case {
        const char* what;
        std::string url;
        std::string published;  // under "broken" on the HTTPS server when not empty
        int32_t status;
    };
    writeFile(folder_ / "server/html", "<html>maintenance</html>\n");
    const Case cases[] = {
        {"missing file", "file://" + (folder_ / "server/none"), "", QLUPD_E_TRANSFER},
        {"not a signature file", "file://" + (folder_ / "server/html"), "", QLUPD_E_BAD_SIGNATURES},
        {"HTTPS 404", httpsUrl("missing-sig64bit"), "", QLUPD_E_SERVER_STATUS},
        {"plain HTTP", "http://127.0.0.1:1/sig64bit", "", QLUPD_E_TRANSFER},
    };
    // SCOPED_TRACE names the case in any failure message; the same updater is reused, with only
    // the server address changed between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serveFrom(c.url);
        EXPECT_EQ(update(), c.status);
        EXPECT_FALSE(std::filesystem::exists(staged()));
        EXPECT_EQ(readFile(installed()), kOld);
    }
}

// USER_VERSION_ID makes the second update send the digest of the newly installed kNew, quoted, in
// If-None-Match. The server answers 304, so only STARTED and NO_UPDATE are reported, with no size
// or progress events.
TEST_F(QLUpdSdk, DownloadsOverVerifiedHttpsAndAsksWithTheInstalledDigest) {
    publish("sig64bit", kNew);
    serveFrom(httpsUrl("sig64bit"));
    int32_t versionId = 1;
    configure(QLUPD_OPT_USER_VERSION_ID, &versionId);

    ASSERT_EQ(update(), QLUPD_OK);
    EXPECT_EQ(events_.back().event, QLUPD_EVENT_DOWNLOADED);
    ASSERT_EQ(install(), QLUPD_OK);
    EXPECT_EQ(readFile(installed()), kNew);

    // The server knows the installed digest now and answers 304.
    ASSERT_EQ(update(), QLUPD_OK);
    EXPECT_EQ(eventNumbers(), (std::vector<int32_t>{QLUPD_EVENT_STARTED, QLUPD_EVENT_NO_UPDATE}));
    // The last request in the shared server's log is this test's second update.
    auto requests = SignatureServer::server()->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().headerField("If-None-Match"), "\"" + scan_engine::sha256Hex(kNew) + "\"");
}

// The stranger has its own CA, so the TLS handshake fails. Its empty request log shows that no
// HTTP request got through.
TEST_F(QLUpdSdk, RefusesAServerOutsideTheInstallationsAuthorities) {
    UrlStatusServer stranger;  // its own CA, not the one VX_CA_FILE names
    writeFile((stranger.staticFolder() / "sig64bit").string(), kNew);
    serveFrom("https://" + stranger.host() + "/sig64bit");
    EXPECT_EQ(update(), QLUPD_E_TRANSFER);
    EXPECT_FALSE(std::filesystem::exists(staged()));
    EXPECT_TRUE(stranger.requests().empty());
}

// The file is kNew plus 1 MiB of '#', 1048656 bytes. The stop is asked from inside the callback,
// on the update's own thread, at the first PROGRESS.
TEST_F(QLUpdSdk, StopEndsARunningDownload) {
    writeFile(folder_ / "server/sig64bit", kNew + std::string(1 << 20, '#'));
    serveFrom("file://" + (folder_ / "server/sig64bit"));
    auto stop = fn<decltype(&QLUpdSdkStop)>("QLUpdSdkStop");
    onEvent_ = [&](int32_t event) {
        if (event == QLUPD_EVENT_PROGRESS) stop(updater_);
    };
    EXPECT_EQ(update(), QLUPD_E_STOPPED);
    EXPECT_FALSE(std::filesystem::exists(staged()));
}

// A stop asked while no update runs ends the next update before STARTED is reported or any request
// is sent. It is used up by that update, so the one after it downloads normally.
TEST_F(QLUpdSdk, AStopBeforeTheUpdateEndsItAtOnceAndIsUsedUp) {
    publish("sig64bit", kNew);
    serveFrom(httpsUrl("sig64bit"));
    // Counted before, because the server is shared and its log already holds other tests'
    // requests.
    const size_t requestsBefore = SignatureServer::server()->requests().size();
    ASSERT_EQ(fn<decltype(&QLUpdSdkStop)>("QLUpdSdkStop")(updater_), QLUPD_OK);

    EXPECT_EQ(update(), QLUPD_E_STOPPED);
    EXPECT_TRUE(events_.empty()) << "nothing started";
    EXPECT_EQ(SignatureServer::server()->requests().size(), requestsBefore) << "nothing was asked";
    EXPECT_FALSE(std::filesystem::exists(staged()));

    ASSERT_EQ(update(), QLUPD_OK) << "the stop was used up by the update it ended";
    EXPECT_EQ(events_.back().event, QLUPD_EVENT_DOWNLOADED);
}

// The server sends two bytes a second, so the file would take half a minute; a stop from another thread ends
// the transfer on the update's own thread, with nothing staged.
TEST_F(QLUpdSdk, AStopFromAnotherThreadEndsADownloadThatTrickles) {
    publish("trickled-sig64bit", kNew);
    serveFrom(httpsUrl("trickled-sig64bit"));
    SignatureServer::server()->trickleStaticFiles(2);
    // Sets the rate back to 0 on every way out of the test, including a failed ASSERT, since later
    // tests use the same server.
    struct SendAtOnceAgain {
        ~SendAtOnceAgain() { SignatureServer::server()->trickleStaticFiles(0); }
    } sendAtOnceAgain;

    // The stopper thread waits up to 30 s for the first PROGRESS, then calls Stop from outside the
    // update's thread. If no progress comes, it stops nothing and just ends.
    platform::testing::Flag trickling;
    onEvent_ = [&](int32_t event) {
        if (event == QLUPD_EVENT_PROGRESS) trickling.set();
    };
    auto stop = fn<decltype(&QLUpdSdkStop)>("QLUpdSdkStop");
    std::thread stopper([&] {
        if (trickling.waitFor(std::chrono::seconds(30))) stop(updater_);
    });
    const int32_t status = update();
    // Joined before any assertion, so the thread never outlives the locals it captured.
    stopper.join();

    EXPECT_EQ(status, QLUPD_E_STOPPED);
    // The last PROGRESS value lies strictly between 0 and 80 only if the stop came mid-transfer.
    uint64_t received = 0;
    for (const Event& e : events_)
        if (e.event == QLUPD_EVENT_PROGRESS) received = e.value;
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, kNew.size());
    EXPECT_FALSE(std::filesystem::exists(staged()));
    EXPECT_EQ(readFile(installed()), kOld);
}

// &dummy was never returned by Create, so SetOption and PerformUpdate both treat it as an unknown
// updater. Option 4242 with a null value gives UNKNOWN_OPTION, so the option number is checked
// before the value.
TEST_F(QLUpdSdk, RefusesUnknownUpdatersAndOptions) {
    auto setOption = fn<decltype(&QLUpdSdkSetOption)>("QLUpdSdkSetOption");
    int dummy = 0;
    EXPECT_EQ(setOption(&dummy, QLUPD_OPT_LOCAL_FOLDER, local().data()), QLUPD_E_INVALID_ARGUMENT);
    EXPECT_EQ(setOption(updater_, 4242, nullptr), QLUPD_E_UNKNOWN_OPTION);
    EXPECT_EQ(setOption(updater_, QLUPD_OPT_LOCAL_FOLDER, nullptr), QLUPD_E_INVALID_ARGUMENT);
    EXPECT_EQ(update(), QLUPD_E_NOT_CONFIGURED);  // no server address yet
    EXPECT_EQ(fn<decltype(&QLUpdSdkPerformUpdate)>("QLUpdSdkPerformUpdate")(&dummy), QLUPD_E_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace outside::update_sdk
