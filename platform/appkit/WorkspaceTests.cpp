/*
 * Tests the workspace's view of running applications. It checks which bundle an executable path
 * belongs to. It also runs a real probe program copied into a temporary bundle and watches it
 * appear and disappear in runningApplications(). The probe is started detached, waited for by
 * polling, ended with SIGTERM, and killed by Ender if a test leaves early.
 */
#include "platform/appkit/Workspace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/task/ChildProcess.h"

namespace platform::appkit {
namespace {

namespace fs = std::filesystem;

TEST(Workspace, AnExecutableBelongsToTheInnermostBundleThatHoldsItInContentsMacOS) {
    struct Case {
        std::string executable;
        std::optional<std::string> bundle;
    };
    // Nested bundles go to the innermost one. A path ending in "MacOS/" has no executable, ".app"
    // alone has an empty name, and ".apps" is not the suffix, so all three give none.
    const std::vector<Case> cases{
        {"/Applications/Acme.app/Contents/MacOS/Acme", "/Applications/Acme.app"},
        {"/r/Applications/Acme Two.app/Contents/MacOS/sub/tool", "/r/Applications/Acme Two.app"},
        {"/A/Acme.app/Contents/Helpers/Inner.app/Contents/MacOS/Inner", "/A/Acme.app/Contents/Helpers/Inner.app"},
        {"/usr/bin/bash", std::nullopt},
        {"/A/Acme.app/Contents/Resources/tool", std::nullopt},
        {"/A/Acme.app/Contents/MacOS/", std::nullopt},
        {"/A/.app/Contents/MacOS/x", std::nullopt},
        {"/A/Acme.apps/Contents/MacOS/x", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(bundlePathForExecutable(c.executable), c.bundle) << c.executable;
}

// Polls every 10 ms for up to 10 seconds, then checks once more, so a condition that turned true
// at the deadline still counts.
bool waitUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Ends the child when the test leaves, however it leaves.
struct Ender {
    pid_t pid = 0;
    // A pid of 0 disarms it, which the tests do once the child is known to be gone.
    ~Ender() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
};

// Compares bundle paths as plain strings, so only the exact spelling matches.
std::optional<RunningApplication> runningFrom(const std::string& bundle) {
    for (const RunningApplication& app : Workspace::shared().runningApplications())
        if (app.bundleURL == bundle) return app;
    return std::nullopt;
}

TEST(Workspace, SeesAnApplicationWhileItsExecutableRunsAndNotAfter) {
    std::string pattern = (fs::temp_directory_path() / "vx-workspace-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so each run gets its own folder.
    fs::path base = ::mkdtemp(pattern.data());
    fs::path bundle = base / "Applications" / "Probe Test.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::path executable = bundle / "Contents" / "MacOS" / "Probe Test";
    // The probe binary, copied into a bundle, stands as the application's executable.
    fs::copy_file(std::string(VX_BINARY_DIR) + "/platform/task/platform_task_probe", executable);

    // Before the start nothing runs from this fresh bundle.
    EXPECT_FALSE(runningFrom(bundle.string()));
    std::optional<pid_t> pid =
        task::startDetached(executable.string(), {"wait"}, task::Output::discarded, task::Lookup::asGiven);
    ASSERT_TRUE(pid);
    Ender ender{*pid};
    // The child shows up in /proc only after the start, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return runningFrom(bundle.string()).has_value(); }));
    RunningApplication app = *runningFrom(bundle.string());
    EXPECT_EQ(app.processIdentifier, *pid);
    EXPECT_EQ(app.executablePath, executable.string());

    // The folder path with a trailing slash or another spelling is not the same path.
    EXPECT_FALSE(runningFrom(bundle.string() + "/"));

    ::kill(*pid, SIGTERM);
    // The probe is expected to keep running until signalled, so it vanishes only after SIGTERM.
    bool gone = waitUntil([&] { return !runningFrom(bundle.string()).has_value(); });
    EXPECT_TRUE(gone);
    if (gone) ender.pid = 0;  // reaped: the id may belong to someone else now
    fs::remove_all(base);
}

TEST(Workspace, AnApplicationWhoseBundleWasRemovedStillRuns) {
    std::string pattern = (fs::temp_directory_path() / "vx-workspace-XXXXXX").string();
    fs::path base = ::mkdtemp(pattern.data());
    fs::path bundle = base / "Gone.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::path executable = bundle / "Contents" / "MacOS" / "Gone";
    fs::copy_file(std::string(VX_BINARY_DIR) + "/platform/task/platform_task_probe", executable);
    std::optional<pid_t> pid =
        task::startDetached(executable.string(), {"wait"}, task::Output::discarded, task::Lookup::asGiven);
    ASSERT_TRUE(pid);
    Ender ender{*pid};
    ASSERT_TRUE(waitUntil([&] { return runningFrom(bundle.string()).has_value(); }));
    // Deletes the bundle while the probe still runs; it must stay listed because /proc still
    // reports its old executable path.
    fs::remove_all(base);
    EXPECT_TRUE(runningFrom(bundle.string()));
    ::kill(*pid, SIGTERM);
    bool gone = waitUntil([&] { return !runningFrom(bundle.string()).has_value(); });
    EXPECT_TRUE(gone);
    if (gone) ender.pid = 0;  // reaped: the id may belong to someone else now
}

}  // namespace
}  // namespace platform::appkit
