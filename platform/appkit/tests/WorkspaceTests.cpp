/*
 * Runs Workspace against real processes and folders. A probe binary is copied into a bundle made
 * for the test and started detached; runningApplications() must list it under its exact bundle
 * path while it runs and drop it once it is killed. Applications are looked up by the identifier
 * in their Info.plist under the test system root, and openApplication must report on another
 * thread, with NSCocoaErrorDomain codes when it fails. open() hands a URL to stub programs in a
 * temporary program folder, which echo their arguments and environment into FIFOs. The variables
 * set during static initialization must be in place before anything reads the installation
 * settings.
 */
#include "platform/appkit/Workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/log/Log.h"
#include "platform/task/ChildProcess.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/WaitUntil.h"
#include "platform/testing/HandOver.h"

namespace platform::appkit {
namespace {

namespace fs = std::filesystem;

using platform::testing::waitUntil;

// Ends the child when the test leaves, however it leaves.
struct Ender {
    // Zero means there is nothing to kill; a test sets it back to zero once the workspace stops
    // listing the process.
    pid_t pid = 0;
    ~Ender() {
        // SIGKILL, so a test that left early through a failed ASSERT still leaves no probe
        // running.
        if (pid > 0) ::kill(pid, SIGKILL);
    }
};

// A linear scan of the current process list, matched by exact string equality on bundleURL; that
// is why the same folder with a trailing slash finds nothing.
std::optional<RunningApplication> runningFrom(const std::string& bundle) {
    for (const RunningApplication& app : Workspace::shared().runningApplications())
        if (app.bundleURL == bundle) return app;
    return std::nullopt;
}

TEST(Workspace, SeesAnApplicationWhileItsExecutableRunsAndNotAfter) {
    platform::testing::TemporaryFolder folder("vx-workspace");
    const fs::path base = folder.path();
    fs::path bundle = base / "Applications" / "Probe Test.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::path executable = bundle / "Contents" / "MacOS" / "Probe Test";
    // The probe is copied, not linked, so the running executable's path lies inside the bundle;
    // executablePath is expected to equal this copy.
    fs::copy_file(std::string(VX_BINARY_DIR) + "/platform/task/platform_task_probe", executable);

    EXPECT_FALSE(runningFrom(bundle.string()));
    std::optional<pid_t> pid =
        task::startDetached(executable.string(), {"wait"}, task::Output::discarded, task::Lookup::asGiven);
    ASSERT_TRUE(pid);
    Ender ender{*pid};
    // waitUntil returns false on timeout; the ASSERT then ends the test and Ender kills the probe.
    ASSERT_TRUE(waitUntil([&] { return runningFrom(bundle.string()).has_value(); }));
    RunningApplication app = *runningFrom(bundle.string());
    EXPECT_EQ(app.processIdentifier, *pid);
    EXPECT_EQ(app.executablePath, executable.string());

    // The folder path with a trailing slash or another spelling is not the same path.
    EXPECT_FALSE(runningFrom(bundle.string() + "/"));

    ::kill(*pid, SIGTERM);
    // SIGTERM lets the probe exit; the wait polls runningApplications() until the bundle is no
    // longer listed.
    bool gone = waitUntil([&] { return !runningFrom(bundle.string()).has_value(); });
    EXPECT_TRUE(gone);
    if (gone) ender.pid = 0;  // reaped: the id may belong to someone else now
}

TEST(Workspace, AnApplicationWhoseBundleWasRemovedStillRuns) {
    platform::testing::TemporaryFolder folder("vx-workspace");
    const fs::path base = folder.path();
    fs::path bundle = base / "Gone.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::path executable = bundle / "Contents" / "MacOS" / "Gone";
    fs::copy_file(std::string(VX_BINARY_DIR) + "/platform/task/platform_task_probe", executable);
    std::optional<pid_t> pid =
        task::startDetached(executable.string(), {"wait"}, task::Output::discarded, task::Lookup::asGiven);
    ASSERT_TRUE(pid);
    Ender ender{*pid};
    ASSERT_TRUE(waitUntil([&] { return runningFrom(bundle.string()).has_value(); }));
    // Deletes the whole temporary tree, the probe's executable included; the process is still
    // expected under its old bundle path.
    fs::remove_all(base);
    EXPECT_TRUE(runningFrom(bundle.string()));
    ::kill(*pid, SIGTERM);
    bool gone = waitUntil([&] { return !runningFrom(bundle.string()).has_value(); });
    EXPECT_TRUE(gone);
    if (gone) ender.pid = 0;  // reaped: the id may belong to someone else now
}

// The program folder's xdg-open stands in for the desktop's: it writes its arguments into a FIFO.
platform::testing::TemporaryFolder& programs() {
    // A function-local static, so there is one program folder for the whole process, made on the
    // first call; the setenv below forces that call during static initialization.
    static platform::testing::TemporaryFolder folder("vx-appkit-programs");
    return folder;
}
// Before anything reads the installation settings; OPENER_ONLY is no variable of a desktop session.
[[maybe_unused]] const bool programFolder = ::setenv("VX_PROGRAM_FOLDER", programs().path().c_str(), 1) == 0 &&
                                            ::setenv("OPENER_ONLY", "mine", 1) == 0 &&
                                            ::setenv("XDG_SESSION_TYPE", "x11", 1) == 0;

// One line written into the FIFO, waited for at most 10 s.
std::optional<std::string> readFifo(const std::string& path) {
    // O_NONBLOCK makes open return at once even before any writer has the FIFO open; a blocking
    // open would wait until the script runs.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A 100 ms poll keeps the deadline checked; a timeout or an error just goes round the loop
        // again.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Text with no newline by the deadline counts as nothing read, so a partial line is never
    // returned.
    if (got.find('\n') == std::string::npos) return std::nullopt;
    return got;
}

// Makes a minimal bundle: an XML Info.plist with the given identifier and CFBundleExecutable
// "run", and Contents/MacOS/run, a shebang line followed by `script`. With an empty script the
// executable exits at once.
void makeApplication(const std::string& path, const std::string& identifier, const std::string& script = "") {
    fs::create_directories(path + "/Contents/MacOS");
    std::ofstream(path + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + identifier +
               "</string><key>CFBundleExecutable</key><string>run</string></dict></plist>";
    std::ofstream(path + "/Contents/MacOS/run") << "#!/bin/sh\n" << script;
    // Adds owner read, write and execute to the file the stream created, so the script can be
    // started.
    fs::permissions(path + "/Contents/MacOS/run", fs::perms::owner_all, fs::perm_options::add);
}

TEST(Workspace, AnApplicationIsFoundByItsBundleIdentifierInTheApplicationsFolderAndTheFoldersInside) {
    // The expectations below require Nested Tool.app, one folder down, to be found, and Too
    // Deep.app, two folders down, not to be.
    const std::string applications = platform::testing::testSystemRoot() + "/Applications";
    makeApplication(applications + "/Top.app", "vx.test.top");
    makeApplication(applications + "/Utilities/Nested Tool.app", "vx.test.nested");
    makeApplication(applications + "/Utilities/Deeper/Too Deep.app", "vx.test.deep");
    // A folder named like a bundle but with no Info.plist must be passed over without ending the
    // search.
    fs::create_directories(applications + "/Empty.app");  // no Info.plist
    EXPECT_EQ(Workspace::shared().urlForApplication("vx.test.top")->path(), applications + "/Top.app");
    EXPECT_EQ(Workspace::shared().urlForApplication("vx.test.nested")->path(), applications + "/Utilities/Nested Tool.app");
    EXPECT_FALSE(Workspace::shared().urlForApplication("vx.test.deep"));
    EXPECT_FALSE(Workspace::shared().urlForApplication("vx.test.none"));
    EXPECT_FALSE(Workspace::shared().urlForApplication(""));
    // The lookup after removal must fail, so no earlier answer may be kept.
    fs::remove_all(applications + "/Top.app");
    EXPECT_FALSE(Workspace::shared().urlForApplication("vx.test.top"));
}

TEST(Workspace, OpeningAnApplicationStartsItsExecutableAndReportsLaterOnItsQueue) {
    platform::testing::TemporaryFolder folder("vx-appkit-open");
    const std::string fifo = folder / "opened";
    // The script writes "started" into this FIFO, which proves the executable really ran and not
    // only that success was reported.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    makeApplication(folder / "Opened.app", "vx.test.opened", "echo started > '" + fifo + "'\n");
    makeApplication(folder / "NoExecutable.app", "vx.test.noexec");
    fs::remove(folder / "NoExecutable.app/Contents/MacOS/run");

    struct Outcome {
        std::optional<RunningApplication> running;
        std::optional<foundation::NSError> error;
        std::thread::id thread;
    };
    // Blocks until the completion handler hands over its outcome; the handler records its own
    // thread id so the test can check it is not the caller's.
    auto open = [](const URL& url) {
        platform::testing::HandOver<Outcome> outcome;
        Workspace::shared().openApplication(
            url, OpenConfiguration{},
            [give = outcome.giver()](std::optional<RunningApplication> r, std::optional<foundation::NSError> e) {
                give(Outcome{r, e, std::this_thread::get_id()});
            });
        return outcome.valueWithin("the application's open to complete");
    };

    Outcome opened = open(URL::fileURL(folder / "Opened.app"));
    ASSERT_TRUE(opened.running);
    EXPECT_FALSE(opened.error);
    EXPECT_TRUE(opened.thread != std::this_thread::get_id());
    EXPECT_EQ(opened.running->executablePath, folder / "Opened.app/Contents/MacOS/run");
    EXPECT_EQ(readFifo(fifo), "started\n");

    const struct {
        std::string path;
        std::int64_t code;
    } failures[] = {{folder / "Missing.app", 4}, {folder / "NoExecutable.app", 256}, {folder.path(), 256}};
    for (const auto& f : failures) {
        Outcome failed = open(URL::fileURL(f.path));
        EXPECT_FALSE(failed.running) << f.path;
        ASSERT_TRUE(failed.error) << f.path;
        EXPECT_EQ(failed.error->domain, "NSCocoaErrorDomain");
        EXPECT_EQ(failed.error->code, f.code) << f.path;
    }
}

// The settings' URL opens the approval of system extensions, any other scheme goes to the desktop; either
// program gets the desktop session's environment and the installation's settings, nothing else of ours.
TEST(Workspace, TheSettingsURLOpensTheExtensionApprovalAndOtherSchemesGoToTheDesktop) {
    const struct {
        std::string url;
        std::string program;
        std::string arguments;
    } cases[] = {
        {std::string(kSecurityPrivacySettingsURL), "sysext-approve", "1:--pending"},
        {"https://example.org/a%20b", "xdg-open", "1:https://example.org/a%20b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Each case gets its own FIFO, named after its stub program and made fresh in the shared
        // program folder.
        const std::string fifo = programs() / (c.program + ".fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // The stub prints the argument count and the first argument, then three variables in
        // brackets, so a single line shows both what was passed and which variables got through.
        std::ofstream(programs() / c.program)
            << "#!/bin/sh\necho \"$#:$1 [$OPENER_ONLY] [$XDG_SESSION_TYPE] [$VX_PROGRAM_FOLDER]\" > '" + fifo + "'\n";
        fs::permissions(programs() / c.program, fs::perms::owner_all, fs::perm_options::add);
        EXPECT_TRUE(Workspace::shared().open(URL::string(c.url)));
        // OPENER_ONLY comes out empty, so it was not passed on, while XDG_SESSION_TYPE and
        // VX_PROGRAM_FOLDER were; the count 1 shows the URL went as one argument.
        EXPECT_EQ(readFifo(fifo), c.arguments + " [] [x11] [" + programs().path() + "]\n");
    }
    // Never taken for an option of the program.
    platform::log::Capture log;
    EXPECT_FALSE(Workspace::shared().open(URL::string("--help")));
}

}  // namespace
}  // namespace platform::appkit
