// The C host application, installed by make-host-app under a temporary system root, drives the real
// `Selvane` and `Halvek` from their bundles through both libraries: what each service receives, what the
// host prints, and what the libraries log on the host's standard error (one stream with its output, so the
// order of a log line and an event line is the order they were written in).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "draskel/Tests/halvek-tests/HalvekProcess.h"
#include "kestrane/Tests/selvane-integration-tests/ExtensionProcess.h"
#include "outside/tools/ToolTesting.h"
#include "outside/url-status-service/UrlStatusServerEnvironment.h"
#include "platform/netext/FlowSourceClient.h"
#include "platform/testing/ProgramProcess.h"
#include "platform/testing/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ProgramProcess;
using Line = ProgramProcess::Line;

// Registered with gtest before any test runs, so the URL status service is up for the whole
// program. Its one entry puts "blocked.example" in the "news" category, which the blocked-flow
// test blocks. The variable is kept only for the registration it causes.
[[maybe_unused]] ::testing::Environment* const urlStatusService =
    ::testing::AddGlobalTestEnvironment(new outside::url_status_service::UrlStatusServerEnvironment(
        {{"blocked.example", {200, R"({"status_code":0,"categories":["news"]})", 0, 0}}}));

// A one-command list that activates the native service; send() prefixes it with the library name,
// so the same text serves both libraries.
const std::string kActivate = R"([{"commandName":"activateNativeService","payload":{}}])";
// The exact state event a library reports while no service is connected. Tests compare whole lines
// against it, so a change of key order or spacing in the library's output breaks every such
// comparison.
const std::string kKestraneAllFalse =
    R"({"callbackName":"onStateChange","payload":{"blockedCategories":[],"isFiltering":false,"nativeServiceAvailable":false,"secureDataStorePath":""}})";
// libdraskel's counterpart of the all-false state, compared the same whole-line way.
const std::string kDraskelAllFalse =
    R"({"callbackName":"onStateChange","payload":{"isScanning":false,"nativeServiceAvailable":false}})";

// True for a host output line, not a library log line, that starts with the library name and a
// space and contains part. rfind(x, 0) == 0 is a starts-with test, and the default empty part
// matches every event of that library because find("") returns 0.
bool isEvent(const Line& l, const std::string& library, const std::string& part = "") {
    return !l.logged && l.raw.rfind(library + " ", 0) == 0 && l.raw.find(part) != std::string::npos;
}

// Each test gets a fresh system root with a newly installed host; the signing identity is made
// once per suite and shared by every test's install.
class HostEndToEnd : public ::testing::Test {
protected:
    // The identity's files are made inside keys_, so TearDownTestSuite deletes the identity before
    // the folder.
    static void SetUpTestSuite() {
        keys_ = new platform::testing::TemporaryFolder("vx-keys");
        identity_ = new outside::tools::testing::Identity(
            outside::tools::testing::makeIdentity(keys_->path() + "/keys", "vx test signing"));
    }
    static void TearDownTestSuite() {
        delete identity_;
        delete keys_;
    }

    // Installs the Host bundle under root_, signed with the suite identity and given both
    // services' names; a nonzero exit stops the test and prints the tool's output.
    void SetUp() override {
        auto built = outside::tools::testing::runWith(
            {}, fs::path(VX_BINARY_DIR) / "outside/host-app/make-host-app",
            {"--root", root_.path(), "--name", "Host", "--key", identity_->key.string(), "--cert",
             identity_->certificate.string(), "--extension-service", VX_SELVANE_MACH_SERVICE, "--daemon-service",
             VX_HALVEK_MACH_SERVICE});
        ASSERT_EQ(built.status, 0) << built.output;
    }

    // Host processes stop before the services they talk to. root_ is declared first, so as a
    // member it is destroyed last, after every process running in it.
    void TearDown() override {
        hosts_.clear();
        selvane_.reset();
        halvek_.reset();
    }

    // Services and hosts get the same variables, so they share one system root, XPC folder and
    // flow socket. The peer executable folders list the build folder, where the services live, and
    // the root, where the host is installed.
    std::vector<std::string> environment() const {
        return {"VX_SYSTEM_ROOT=" + root_.path(), "VX_XPC_FOLDER=" + root_ / "xpc",
                "VX_FLOW_SOURCE_SOCKET=" + root_ / "flows",
                "VX_PEER_EXECUTABLE_FOLDERS=" + std::string(VX_BINARY_DIR) + ":" + root_.path(),
                "VX_UPDATE_SERVER_ADDRESS=https://127.0.0.1:1/sig64bit"};
    }

    // Returns once Selvane accepts connections and its flow source listens. A failed ASSERT here
    // only leaves this helper, so callers carry on. The restart test calls it a second time, which
    // replaces the killed process.
    void startSelvane() {
        selvane_ = std::make_unique<selvane::testing::ExtensionProcess>(environment());
        ASSERT_TRUE(selvane_->waitForLine("Service Started, waiting for new connections"));
        ASSERT_TRUE(selvane_->waitForLineStarting("Flow source: listening on "));
    }
    // Ready once Halvek prints its waiting line; like startSelvane, it replaces any earlier
    // process.
    void startHalvek() {
        halvek_ = std::make_unique<halvek::testing::HalvekProcess>(
            halvek::testing::HalvekProcess::Options{VX_HALVEK_BUNDLE, environment(), std::nullopt});
        ASSERT_TRUE(halvek_->waitForLine("Waiting..."));
    }

    // The installed host, or a copy of its bundle at `bundle` (relative to the root), running with both
    // libraries initialised.
    ProgramProcess& startHost(const std::string& bundle = "Applications/Host.app") {
        // A bundle other than the installed one is a recursive copy of it. For example,
        // "Users/me/Downloads/Host.app" first creates root/Users/me/Downloads, because the copy
        // does not make missing parent folders.
        const fs::path installed = root_ / "Applications/Host.app";
        const fs::path at = root_ / bundle;
        if (at != installed) {
            fs::create_directories(at.parent_path());
            fs::copy(installed, at, fs::copy_options::recursive);
        }
        // The host runs with root_ as its working folder, which the mock back end uses for its
        // secure data store path.
        hosts_.push_back(std::make_unique<ProgramProcess>(ProgramProcess::Options{
            (at / "Contents/MacOS/Host").string(), {}, environment(), true, root_.path()}));
        ProgramProcess& host = *hosts_.back();
        // EXPECT rather than ASSERT because this function returns a reference; it waits for the
        // second line starting with the options text.
        EXPECT_TRUE(host.waitForTextStarting("Init with options: ", 2));
        return host;
    }

    // One line on the host's standard input: the library name, a space, then the JSON list. The
    // host's events come back with the same prefix, which isEvent matches.
    static void send(ProgramProcess& host, const std::string& library, const std::string& list) {
        ASSERT_TRUE(host.input(library + " " + list + "\n"));
    }

    // Declared first so that it is destroyed after the processes below.
    platform::testing::TemporaryFolder root_{"vx-e2e"};
    std::unique_ptr<selvane::testing::ExtensionProcess> selvane_;
    std::unique_ptr<halvek::testing::HalvekProcess> halvek_;
    std::vector<std::unique_ptr<ProgramProcess>> hosts_;

    // Shared by all tests of the suite; set in SetUpTestSuite and deleted in TearDownTestSuite.
    static platform::testing::TemporaryFolder* keys_;
    static outside::tools::testing::Identity* identity_;
};

platform::testing::TemporaryFolder* HostEndToEnd::keys_ = nullptr;
outside::tools::testing::Identity* HostEndToEnd::identity_ = nullptr;

TEST_F(HostEndToEnd, TheHostBundleChoosesTheBackEndAndNamesTheOwnerThatReachesEachService) {
    startSelvane();
    startHalvek();
    struct Case {
        std::string bundle;
        std::string owner;  // what both services receive, when libkestrane uses its service
        // True when libkestrane answers with its mock instead of reaching Selvane; libdraskel
        // reaches Halvek in every case.
        bool kestraneMock;
    };
    // Applications/Host.app and Applications/Tools/My.Host.app both reach Selvane, with the bundle
    // name less ".app" as owner. A Downloads location or a .systemextension bundle gets the mock.
    const std::vector<Case> cases{
        {"Applications/Host.app", "Host", false},
        {"Applications/Tools/My.Host.app", "My.Host", false},
        {"Users/me/Downloads/Host.app", "Host", true},
        {"Applications/Host.systemextension", "Host", true},
    };
    // The cases so far that reached Selvane. Selvane's total of initialize lines must equal it
    // after each case, so a mock case adds none.
    long served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        // The owner is inside the prefix, so an initialize naming another owner is not counted.
        const std::string received = "Client called initialize: InitOptions(ownerApplicationName: Optional(\"" +
                                     c.owner + "\"), currentTimestamp: ";
        auto countReceived = [&](const auto& lines) {
            long n = 0;
            for (const auto& l : lines) n += l.text.rfind(received, 0) == 0;
            return n;
        };
        // The services stay up through all cases, so counts are taken before this case's host
        // starts and the waits below look for exactly one new initialize.
        const long halvekBefore = countReceived(halvek_->lines());
        const long selvaneBefore = countReceived(selvane_->lines());
        ProgramProcess& host = startHost(c.bundle);
        send(host, "kestrane", kActivate);
        send(host, "draskel", kActivate);
        // Halvek gets one new initialize with this owner in every case, mock or not.
        ASSERT_TRUE(halvek_->waitUntil([&](const auto& lines) { return countReceived(lines) == halvekBefore + 1; }));
        if (c.kestraneMock) {
            // The mock gets the options without an owner name, and answers from the host's working folder.
            EXPECT_TRUE(host.waitFor([](const Line& l) {
                return l.text.rfind("Init with options: {\"currentTimestamp\":", 0) == 0 &&
                       l.text.find("ownerApplicationName") == std::string::npos;
            }));
            EXPECT_TRUE(host.waitForText("Mock activateNativeService!"));
            // The host's JSON escapes each slash as "\/". Inserting at i moves the slash to i + 1,
            // so the search resumes at i + 2; for example, "/tmp/r" becomes "\/tmp\/r".
            std::string escaped = root_.path();
            for (size_t i = 0; (i = escaped.find('/', i)) != std::string::npos; i += 2) escaped.insert(i, "\\");
            EXPECT_TRUE(host.waitFor([&](const Line& l) {
                return isEvent(l, "kestrane", "\"nativeServiceAvailable\":true,\"secureDataStorePath\":\"" + escaped +
                                                  "\\/run\\/app-data\"");
            }));
        } else {
            ++served;
            EXPECT_TRUE(selvane_->waitUntil([&](const auto& lines) { return countReceived(lines) == selvaneBefore + 1; }));
            EXPECT_TRUE(host.waitForText("Extension executed ActivateNativeServicePayload"));
        }
        // The count is cumulative over all cases, so a mock case that contacted Selvane would make
        // it exceed served.
        EXPECT_EQ(selvane_->countStarting("Client called initialize: "), served);
        // Only the current host's lines are counted; it printed mock lines exactly when the case
        // expects the mock.
        EXPECT_EQ(host.count([](const Line& l) { return l.text.rfind("Mock ", 0) == 0; }) > 0, c.kestraneMock);
    }
}

TEST_F(HostEndToEnd, TheFirstActivationSendsTheOptionsThenTheActivationAndLaterOnesOnlyTheActivation) {
    startSelvane();
    startHalvek();
    ProgramProcess& host = startHost();

    // Before any connection a command is answered with the all-false state and never sent.
    send(host, "kestrane", R"([{"commandName":"startFiltering","payload":{}}])");
    send(host, "draskel", R"([{"commandName":"startScanning","payload":{}}])");
    // Whole-line comparison: the reply must be exactly the all-false state with the library
    // prefix.
    ASSERT_TRUE(host.waitFor([](const Line& l) { return l.raw == "kestrane " + kKestraneAllFalse; }));
    ASSERT_TRUE(host.waitFor([](const Line& l) { return l.raw == "draskel " + kDraskelAllFalse; }));

    // Each literal is copied into library; both lists are sent before either reply is awaited.
    for (const std::string library : {"kestrane", "draskel"}) send(host, library, kActivate);
    ASSERT_TRUE(host.waitForText("Extension executed ActivateNativeServicePayload"));
    ASSERT_TRUE(host.waitForText("Daemon executed ActivateNativeServicePayload"));
    ASSERT_TRUE(host.waitFor([](const Line& l) { return isEvent(l, "kestrane", "\"nativeServiceAvailable\":true"); }));
    ASSERT_TRUE(host.waitFor([](const Line& l) { return isEvent(l, "draskel", "\"nativeServiceAvailable\":true"); }));

    // Each service got the options once, then the activation; the host logged the reply to the options
    // before the activation's.
    for (const auto& [prefix, texts] :
         {std::pair{std::string("Extension"), [&] {
              // Selvane's lines are reduced to their texts so that both pairs hold the same vector
              // type, as one braced list requires.
              std::vector<std::string> t;
              for (const auto& l : selvane_->lines()) t.push_back(l.text);
              return t;
          }()},
          std::pair{std::string("Daemon"), halvek_->texts()}}) {
        SCOPED_TRACE(prefix);
        // -1 means not seen. With each count required to be 1, the indices compared are those of
        // the single lines.
        long options = -1, activation = -1, optionsCount = 0, activationCount = 0;
        for (long i = 0; i < static_cast<long>(texts.size()); ++i) {
            // The default bundle, so the owner is "Host".
            if (texts[i].rfind("Client called initialize: InitOptions(ownerApplicationName: Optional(\"Host\")", 0) == 0) {
                options = i;
                ++optionsCount;
            }
            if (texts[i] == "Client called activate native service!") {
                activation = i;
                ++activationCount;
            }
        }
        EXPECT_EQ(optionsCount, 1);
        EXPECT_EQ(activationCount, 1);
        EXPECT_LT(options, activation);
        auto hostLines = host.lines();
        // The last positions of the host's reply lines for this service. If the activation reply
        // is missing, activated stays -1 and the order check fails.
        long replied = -1, activated = -1;
        for (long i = 0; i < static_cast<long>(hostLines.size()); ++i) {
            if (hostLines[i].text == prefix + " executed initialize") replied = i;
            if (hostLines[i].text == prefix + " executed ActivateNativeServicePayload") activated = i;
        }
        EXPECT_GE(replied, 0);
        EXPECT_LT(replied, activated);
    }
    // The commands sent before any connection never reach the services, even after they are
    // connected.
    EXPECT_EQ(selvane_->count("Client called startFiltering!"), 0);
    EXPECT_EQ(halvek::testing::countOf(halvek_->texts(), "Client called startScanning!"), 0);

    // A second activation sends the activation alone.
    for (const std::string library : {"kestrane", "draskel"}) send(host, library, kActivate);
    // The suffix tells the second activation's reply from the first.
    ASSERT_TRUE(host.waitForText("Extension executed ActivateNativeServicePayload on already active XPC connection"));
    ASSERT_TRUE(host.waitForText("Daemon executed ActivateNativeServicePayload on already active XPC connection"));
    // A count of two: the second activation line in each service's output.
    ASSERT_TRUE(selvane_->waitForLine("Client called activate native service!", 2));
    ASSERT_TRUE(halvek_->waitForLine("Client called activate native service!", 2));
    // Still one initialize: the options are not sent again over the open connection.
    EXPECT_EQ(selvane_->countStarting("Client called initialize: "), 1);

    // libdraskel logs each event before the host gets it.
    auto lines = host.lines();
    // Marks log lines already paired with an event, so two equal events need two log lines.
    std::vector<bool> used(lines.size(), false);
    long draskelEvents = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!isEvent(lines[i], "draskel")) continue;
        ++draskelEvents;
        // substr(8) drops "draskel " (seven letters and a space), leaving the JSON that the log
        // line carries after "Triggering Event: ".
        const std::string logged = "Triggering Event: " + lines[i].raw.substr(8);
        bool found = false;
        // Only earlier lines are searched. This works because log lines and events share one
        // stream, in the order they were written.
        for (size_t j = 0; j < i && !found; ++j)
            if (!used[j] && lines[j].logged && lines[j].text == logged) used[j] = found = true;
        EXPECT_TRUE(found) << lines[i].raw;
    }
    EXPECT_GE(draskelEvents, 3);
}

// A service that ends (crash, restart) is reported with the all-false state. Until the host activates
// again, commands get the all-false state and reach nobody; the next activation makes the handshake with the
// new process, which then has the host's options and sends it the current state and every later event.
TEST_F(HostEndToEnd, AfterAServiceEndsTheNextActivationConnectsTheHostToItsNewProcess) {
    startSelvane();
    startHalvek();
    ProgramProcess& host = startHost();
    for (const std::string library : {"kestrane", "draskel"}) send(host, library, kActivate);
    ASSERT_TRUE(host.waitFor([](const Line& l) { return isEvent(l, "kestrane", "\"nativeServiceAvailable\":true"); }));
    ASSERT_TRUE(host.waitFor([](const Line& l) { return isEvent(l, "draskel", "\"nativeServiceAvailable\":true"); }));

    // Both services end while the host keeps running.
    selvane_->kill();
    halvek_->kill();
    // libkestrane names the crash; libdraskel's error is matched by its prefix only.
    ASSERT_TRUE(host.waitForText("Error on the extension side: ExtensionCrashed"));
    ASSERT_TRUE(host.waitForTextStarting("Error on the daemon side: "));
    // How many lines of `lines` (all of the host's when none are given) say so.
    auto countIn = [](const std::vector<Line>& lines, const std::function<bool(const Line&)>& says) {
        return static_cast<long>(std::count_if(lines.begin(), lines.end(), says));
    };
    // Builds a predicate for the exact all-false line of the library; any name other than
    // "kestrane" takes libdraskel's state.
    auto allFalse = [](const std::string& library) {
        const std::string expected = library + " " + (library == "kestrane" ? kKestraneAllFalse : kDraskelAllFalse);
        return [expected](const Line& l) { return l.raw == expected; };
    };
    // Both libraries must have reported the loss before the services come back.
    ASSERT_TRUE(host.waitUntil([&](const std::vector<Line>& lines) {
        return countIn(lines, allFalse("kestrane")) >= 1 && countIn(lines, allFalse("draskel")) >= 1;
    }));

    startSelvane();
    startHalvek();
    // Not yet activated again: the command is answered with the all-false state and sent nowhere.
    const long kestraneAllFalse = host.count(allFalse("kestrane"));
    const long draskelAllFalse = host.count(allFalse("draskel"));
    send(host, "kestrane", R"([{"commandName":"startFiltering","payload":{}}])");
    send(host, "draskel", R"([{"commandName":"startScanning","payload":{}}])");
    EXPECT_TRUE(host.waitUntil([&](const std::vector<Line>& lines) {
        return countIn(lines, allFalse("kestrane")) == kestraneAllFalse + 1 &&
               countIn(lines, allFalse("draskel")) == draskelAllFalse + 1;
    }));

    const auto available = [](const std::string& library) {
        return [library](const Line& l) { return isEvent(l, library, "\"nativeServiceAvailable\":true"); };
    };
    // Counted before re-activating, so only an available event after the new handshake satisfies
    // the wait.
    const long kestraneAvailable = host.count(available("kestrane"));
    const long draskelAvailable = host.count(available("draskel"));
    for (const std::string library : {"kestrane", "draskel"}) send(host, library, kActivate);
    ASSERT_TRUE(host.waitUntil([&](const std::vector<Line>& lines) {
        return countIn(lines, available("kestrane")) > kestraneAvailable &&
               countIn(lines, available("draskel")) > draskelAvailable;
    }));
    // The new processes receive the host's options, which shows the handshake was repeated.
    EXPECT_TRUE(selvane_->waitForLineStarting("Client called initialize: InitOptions(ownerApplicationName: Optional(\"Host\")"));
    EXPECT_TRUE(halvek_->waitForLineStarting("Client called initialize: InitOptions(ownerApplicationName: Optional(\"Host\")"));
    // Two "connected back" lines per service, one for each process the host connected to.
    EXPECT_EQ(host.count([](const Line& l) { return l.text == "Extension connected back!"; }), 2);
    EXPECT_EQ(host.count([](const Line& l) { return l.text == "Daemon connected back!"; }), 2);
    // Commands sent during the gap did not reach the new processes.
    EXPECT_EQ(selvane_->count("Client called startFiltering!"), 0);
    EXPECT_EQ(halvek::testing::countOf(halvek_->texts(), "Client called startScanning!"), 0);

    // Later events of the new processes reach the host.
    send(host, "kestrane", R"([{"commandName":"setBlockedCategories","payload":{"categories":["news"]}}])");
    send(host, "draskel", R"([{"commandName":"startScanning","payload":{}}])");
    EXPECT_TRUE(host.waitFor([](const Line& l) { return isEvent(l, "kestrane", "\"blockedCategories\":[\"news\"]"); }));
    EXPECT_TRUE(host.waitFor([](const Line& l) { return isEvent(l, "draskel", "\"isScanning\":true"); }));
}

TEST_F(HostEndToEnd, ABlockedFlowReachesTheHostsCallbackByteForByte) {
    startSelvane();
    ProgramProcess& host = startHost();
    // Only Selvane is needed; the draskel side is never activated here.
    send(host, "kestrane", kActivate);
    ASSERT_TRUE(host.waitForText("Extension executed ActivateNativeServicePayload"));
    // One list with two commands, applied in order: block "news", then start filtering.
    send(host, "kestrane",
         R"([{"commandName":"setBlockedCategories","payload":{"categories":["news"]}},)"
         R"({"commandName":"startFiltering","payload":{}}])");
    ASSERT_TRUE(host.waitForText("Extension executed StartFilteringPayload"));

    std::string error;
    // The socket named by VX_FLOW_SOURCE_SOCKET in environment().
    auto flows = platform::netext::FlowSourceClient::connect(root_ / "flows", &error);
    ASSERT_TRUE(flows) << error;
    platform::netext::FlowMessage flow;
    // Only the host name is set. The URL status service puts it in "news", which is blocked, so
    // the answer is "drop". value_or gives a readable value when no answer comes.
    flow.remoteHostname = "blocked.example";
    EXPECT_EQ(flows->send(flow).value_or("no answer"), "drop");

    const std::string event = R"({"callbackName":"onBlockedContent","payload":{"categories":["news"],"url":"blocked.example"}})";
    ASSERT_TRUE(host.waitFor([&](const Line& l) { return l.raw == "kestrane " + event; }));
    // Exactly one log line, so the extension's event is passed on once.
    EXPECT_EQ(host.count([&](const Line& l) {
                  return l.text == "Triggering Selvane event as commanded by the extension: " + event;
              }),
              1);
}

}  // namespace
