// The host application fixture, built into a temporary system root and exercised with the stand-ins as
// the service will use them.
#include <gtest/gtest.h>

#include "outside/tools/ToolTesting.h"
#include "platform/appkit/Workspace.h"
#include "platform/bundle/Bundle.h"
#include "platform/testing/ProgramProcess.h"

namespace outside::tools {
namespace {

using namespace testing;  // NOLINT
using platform::task::Result;

// Path of the build script in the build tree; the suite runs it once to make the fixture, and the
// last test runs it with arguments it must refuse.
const fs::path kMakeHostApp = fs::path(VX_BINARY_DIR) / "outside/host-app/make-host-app";

// Plain substring test, used to look for one line in a tool's longer output.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One fixture build for the whole suite: each test only reads it or works on copies.
class HostApp : public ::testing::Test {
protected:
    // Builds everything under one temporary folder: signing keys in "keys", the system root in
    // "root" and the update artifacts in "updates". The script's result is stored rather than
    // asserted here, so a failed build makes every test fail in SetUp with the script's output.
    static void SetUpTestSuite() {
        // The shared objects are heap-allocated so they live from suite setup to suite teardown;
        // the folder comes first because the identity and the build both write inside it.
        base_ = new TemporaryFolder;
        identity_ = new Identity(makeIdentity(fs::path(base_->path()) / "keys", "vx test signing"));
        // No extra environment is given, so the script gets its root, name, key, certificate and
        // updates folder only from the arguments.
        Result r = runWith({}, kMakeHostApp,
                           {"--root", root().string(), "--name", "Acme Two", "--key", identity_->key.string(), "--cert",
                            identity_->certificate.string(), "--updates", updates().string()});
        built_ = new Result(r);
    }
    // Deletes in the reverse order of creation, so the temporary folder goes last.
    static void TearDownTestSuite() {
        delete built_;
        delete identity_;
        delete base_;
    }
    // Stops each test at once with the build output when the shared build failed, instead of
    // letting it fail later on missing files.
    void SetUp() override { ASSERT_EQ(built_->status, 0) << built_->output; }

    static fs::path root() { return fs::path(base_->path()) / "root"; }
    static fs::path updates() { return fs::path(base_->path()) / "updates"; }
    // Where the script installs the application inside the fixture's system root.
    static fs::path app() { return root() / "Applications/Acme Two.app"; }

    // Runs one of the tools from kToolsBin with the fixture's system root and the certificate that
    // signed the fixture, so the tools work on the fixture's files rather than the machine's.
    static Result tool(const std::string& name, const std::vector<std::string>& arguments) {
        return runWith({"VX_SYSTEM_ROOT=" + root().string(), "VX_SIGNING_CERT=" + identity_->certificate.string()},
                       kToolsBin / name, arguments);
    }

    // Shared by every test of the suite and null until SetUpTestSuite has run.
    static TemporaryFolder* base_;
    static Identity* identity_;
    static Result* built_;
};

TemporaryFolder* HostApp::base_ = nullptr;
Identity* HostApp::identity_ = nullptr;
Result* HostApp::built_ = nullptr;

// Checks the installed bundle against the keys, executables and helpers that the tests below and
// the service rely on, and that it passes assessment and carries its identifier in its signature.
TEST_F(HostApp, TheInstalledApplicationCarriesWhatTheHostContractNames) {
    auto info = platform::bundle::Bundle::at(app().string());
    ASSERT_TRUE(info && info->infoDictionary());
    EXPECT_EQ(info->textForInfoDictionaryKey("CFBundleIdentifier"), "vx.fixture.Acme-Two");
    EXPECT_EQ(info->textForInfoDictionaryKey("CFBundleExecutable"), "Acme Two");
    EXPECT_EQ(info->textForInfoDictionaryKey("CFBundleShortVersionString"), "1.0");
    EXPECT_TRUE(info->textForInfoDictionaryKey("PMIExtensionMachServiceName"));
    EXPECT_TRUE(info->textForInfoDictionaryKey("PMDaemonMachServiceName"));

    // Both executables must be present and executable for the current user; access returns 0 only
    // then.
    for (const char* executable : {"Contents/MacOS/Acme Two",
                                   "Contents/Helpers/Acme Two.app/Contents/Daemons/Halvek.app/Contents/Library/installer"})
        EXPECT_EQ(::access((app() / executable).c_str(), X_OK), 0) << executable;
    // file_size throws when the plugin is missing, so this fails on absence as well as on an empty
    // file.
    EXPECT_GT(fs::file_size(app() / "Contents/Helpers/Orvessa Secure Browser Plugins/trisk-plugin.crx"), 0u);
    // The installed build lacks this helper; of the archives, only the immediate one carries it.
    EXPECT_FALSE(fs::exists(app() / "Contents/Helpers/Orvessa for Trisk.app"));

    Result assessment = tool("spctl", {"--assess", "--verbose", app().string()});
    EXPECT_EQ(assessment.status, 0) << assessment.output;
    // The trailing newline makes the identifier match the whole line, not a longer identifier that
    // starts the same way.
    EXPECT_TRUE(contains(tool("codesign", {"--display", "--verbose=2", app().string()}).output,
                         "Identifier=vx.fixture.Acme-Two\n"));
}

// The installer appends its single argument as a line to the log, so two runs give two lines; any
// other argument count must exit with 64 and leave the log untouched.
TEST_F(HostApp, TheDaemonInstallerRecordsEachRun) {
    fs::path installer = app() / "Contents/Helpers/Acme Two.app/Contents/Daemons/Halvek.app/Contents/Library/installer";
    fs::path log = root() / "var/log/Acme Two-installers.log";
    // Removed first so the log's content depends only on the runs below.
    fs::remove(log);
    EXPECT_EQ(runWith({}, installer, {"Halvek"}).status, 0);
    EXPECT_EQ(runWith({}, installer, {"Halvek"}).status, 0);
    EXPECT_EQ(readAll(log), "Halvek\nHalvek\n");
    EXPECT_EQ(runWith({}, installer, {}).status, 64);
    EXPECT_EQ(runWith({}, installer, {"a", "b"}).status, 64);
    EXPECT_EQ(readAll(log), "Halvek\nHalvek\n");
}

// The list must be exactly the one label, so loading the plist is the only thing that registered a
// job under the fixture root.
TEST_F(HostApp, TheUninstallMonitorIsALaunchAgentThatLaunchctlLoads) {
    fs::path plist = app() / "Contents/Resources/uninstall-monitor.plist";
    ASSERT_EQ(tool("launchctl", {"load", plist.string()}).status, 0);
    EXPECT_EQ(tool("launchctl", {"list"}).output, "vx.fixture.Acme-Two.uninstall-monitor\n");
    EXPECT_EQ(tool("launchctl", {"unload", plist.string()}).status, 0);
}

// Mounts the 2.0 disk image, copies the application out of its root, and checks the copy after
// detaching, so the checks read the copy and not the mounted image.
TEST_F(HostApp, TheDiskImageHoldsTheNewerApplicationAtItsRoot) {
    TemporaryFolder work;
    fs::path mount = work / "tmp/dmg_orvessa_native";
    fs::create_directories(mount);
    fs::path image = updates() / "Acme Two-2.0.dmg";
    ASSERT_EQ(tool("hdiutil", {"attach", "-nobrowse", "-quiet", "-mountpoint", mount.string(), image.string()}).status, 0);
    fs::path pending = work / "tmp/Acme Two.app";
    EXPECT_EQ(tool("ditto", {(mount / "Acme Two.app").string(), pending.string()}).status, 0);
    EXPECT_EQ(tool("hdiutil", {"detach", mount.string(), "-quiet"}).status, 0);

    auto info = platform::bundle::Bundle::at(pending.string());
    ASSERT_TRUE(info && info->infoDictionary());
    EXPECT_EQ(info->textForInfoDictionaryKey("CFBundleShortVersionString"), "2.0");
    EXPECT_EQ(tool("spctl", {"--assess", "--verbose", pending.string()}).status, 0);
}

// Each case names an archive, whether the unpacked application must carry the immediate helper,
// and the status spctl must return for it.
TEST_F(HostApp, TheArchivesUnpackTheNewerApplicationAndOnlyTheTamperedOneIsRefused) {
    struct Case {
        std::string archive;
        bool immediate;
        int assessment;
    };
    const std::vector<Case> cases{
        {"Acme Two-2.0.tar", false, 0},
        {"Acme Two-2.0-immediate.tar", true, 0},
        {"Acme Two-2.0-tampered.tar", false, 3},
    };
    for (const Case& c : cases) {
        // Tags any failure inside the loop with the archive it came from.
        SCOPED_TRACE(c.archive);
        TemporaryFolder target;
        // Runs the system tar directly, not through tool, so unpacking does not depend on the
        // fixture root.
        Result unpack = platform::task::run(
            "/usr/bin/tar", {"--extract", "--file", (updates() / c.archive).string(), "--directory", target.path()},
            platform::task::Output::standardOutputAndError);
        ASSERT_EQ(unpack.status, 0) << unpack.output;
        fs::path pending = target / "Acme Two.app";
        EXPECT_EQ(fs::exists(pending / "Contents/Helpers/Orvessa for Trisk.app"), c.immediate);
        Result assessment = tool("spctl", {"--assess", "--verbose", pending.string()});
        EXPECT_EQ(assessment.status, c.assessment) << assessment.output;
    }
}

// Opens the application through the open tool, learns its process id from the pid file it writes,
// and checks that the workspace lists it by bundle path until the process is ended.
TEST_F(HostApp, OpenStartsTheHostApplicationAndTheWorkspaceSeesItRunUntilItIsEnded) {
    // True while any running application's bundle URL equals the installed application's path.
    auto running = [] {
        for (const auto& a : platform::appkit::Workspace::shared().runningApplications())
            if (a.bundleURL == app().string()) return true;
        return false;
    };
    fs::path pidFile = root() / "var/run/Acme Two.pid";
    ASSERT_EQ(tool("open", {"-a", app().string()}).status, 0);
    // The pid file appears only once the host is running, so it marks that open has started it.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(pidFile); }));
    ProcessGuard host;
    // The file holds the pid followed by a newline; stoi stops at the newline.
    host.hold(std::stoi(readAll(pidFile)));
    EXPECT_TRUE(waitUntil(running));
    EXPECT_TRUE(host.end());
    EXPECT_TRUE(waitUntil([&] { return !running(); }));
    // The host removes its pid file after the ending signal, so the file must be gone once it has
    // stopped.
    EXPECT_FALSE(fs::exists(pidFile));  // the host removes it when ended
}

// Runs the host executable directly with piped input: three lines without a usable command list,
// then one valid line whose answer shows that all four were read.
TEST_F(HostApp, ALineWithoutACommandListSaysSoAndSendsNothing) {
    platform::testing::ProgramProcess::Options options;
    options.executable = (app() / "Contents/MacOS/Acme Two").string();
    options.environment = {"VX_SYSTEM_ROOT=" + root().string()};
    options.feedInput = true;
    options.separateStandardOutput = true;
    platform::testing::ProgramProcess host(options);
    // The last line goes through, so once its answer is there the lines before it have been read.
    ASSERT_TRUE(host.input("kestrane\ndraskel   \nsomething [] \n"
                           "kestrane [{\"commandName\":\"startFiltering\",\"payload\":{}}]\n"));
    // Waits for the answer to the valid last line; since input is read in order, the three lines
    // before it have been handled by then.
    ASSERT_TRUE(
        waitUntil([&] { return host.standardOutput().find("kestrane {\"callbackName\"") != std::string::npos; }));
    // The host exits with status 0 when ended by SIGTERM.
    EXPECT_EQ(host.stop(SIGTERM), 0);
    std::vector<std::string> answers;
    // rfind with position 0 is a prefix test, so only lines that begin with "host: " are
    // collected.
    for (const auto& line : host.lines())
        if (line.text.rfind("host: ", 0) == 0) answers.push_back(line.text);
    EXPECT_EQ(answers,
              (std::vector<std::string>{
                  "host: the command list is missing after \"kestrane\"; expected \"kestrane <JSON command list>\"",
                  "host: the command list is missing after \"draskel\"; expected \"draskel <JSON command list>\"",
                  "host: no library named \"something\"; expected \"kestrane <list>\" or \"draskel <list>\""}));
    // None of the rejected lines may have led to a command being sent.
    EXPECT_EQ(host.count([](const auto& l) { return l.text.rfind("executeCommands: ", 0) == 0; }), 0);
}

// The first two names are unusable as file names, the third is usable, so only its missing key and
// certificate files can make it fail; the last lacks name, key and certificate.
TEST(HostAppScript, RefusesUnusableNamesAndMissingKeys) {
    TemporaryFolder base;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--root", base.path(), "--name", "a/b", "--key", "k", "--cert", "c"},
          std::vector<std::string>{"--root", base.path(), "--name", "..", "--key", "k", "--cert", "c"},
          std::vector<std::string>{"--root", base.path(), "--name", "Acme", "--key", "k", "--cert", "c"},
          std::vector<std::string>{"--root", base.path()}}) {
        Result r = runWith({}, kMakeHostApp, arguments);
        EXPECT_NE(r.status, 0) << r.output;
    }
    // No Applications folder means each refusal came before anything was installed.
    EXPECT_FALSE(fs::exists(base / "Applications"));
}

}  // namespace
}  // namespace outside::tools
