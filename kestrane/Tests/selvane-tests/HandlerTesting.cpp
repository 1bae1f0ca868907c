/*
 * Lays out what the command handler tests share. HostPaths joins an owner name onto the test
 * system root to give every location the handler touches. resetSystemRoot empties that root
 * between tests but keeps Library/Preferences. The log helpers split captured system lines into
 * the handler's own lines and the logging runner's "Shell command!" lines. FakesTest resets the
 * umask and the root before each test, and expectRuns checks the recording programs' calls and the
 * logged commands against one ordered list. RunningHost copies the host executable and its two
 * libraries into a bundle, starts it detached and waits until it reports its pid.
 */
#include "kestrane/Tests/selvane-tests/HandlerTesting.h"

#include <sys/stat.h>

#include <filesystem>

#include "kestrane/Sources/util/TextForms.h"
#include "platform/task/ChildProcess.h"
#include "platform/testing/TemporaryFolder.h"

namespace selvane::testing {

namespace fs = std::filesystem;

// Every member is plain string joining from root and name, with the name inserted unaltered. For
// "Acme", app is root + "/Applications/Acme.app" and daemons is that +
// "/Contents/Helpers/Acme.app/Contents/Daemons", so blanks and quotes in a name reach the paths
// verbatim.
HostPaths::HostPaths(const std::string& n) : name(n), root(platform::testing::testSystemRoot()) {
    support = root + "/Library/Application Support/" + name;
    store = support + "/SecureDataStore";
    backup = support + "/SafetyBackup.app";
    bundledMonitor = backup + "/Contents/Resources/uninstall-monitor.plist";
    temp = support + "/tmp_update";
    pending = temp + "/" + name + ".app";
    mount = temp + "/dmg_orvessa_native";
    signatures = support + "/Process Scanning Signatures";
    app = root + "/Applications/" + name + ".app";
    daemons = app + "/Contents/Helpers/" + name + ".app/Contents/Daemons";
    // The launch agent's file name is the owner name, a blank and "Uninstall Monitor.plist", for
    // example "Acme Uninstall Monitor.plist".
    deployedMonitor = root + "/Library/LaunchAgents/" + name + " Uninstall Monitor.plist";
    plugin = app + "/Contents/Helpers/Orvessa Secure Browser Plugins/trisk-plugin.crx";
    browser = root + "/Library/Application Support/Orvessa Secure Browser";
    extensions = browser + "/External Extensions";
    installedPlugin = extensions + "/trisk-plugin.crx";
    updatePlugin = extensions + "/trisk-plugin-update.crx";
    daemonDefinition = root + "/Library/LaunchDaemons/com.orvessa.halvek.plist";
    daemonBundle = root + "/Library/PrivilegedHelperTools/com.orvessa.halvek.app";
}

// The error_code overloads keep a missing root or a failed removal from throwing; a failed
// iteration simply yields no entries.
void resetSystemRoot() {
    const fs::path root = platform::testing::testSystemRoot();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec))
        if (entry.path().filename() != "Library") fs::remove_all(entry.path(), ec);
    // Inside Library only Preferences survives, so LaunchAgents, LaunchDaemons and Application
    // Support start out absent.
    for (const auto& entry : fs::directory_iterator(root / "Library", ec))
        if (entry.path().filename() != "Preferences") fs::remove_all(entry.path(), ec);
}

// Only the quit timeout is left to the caller, 20 s by default; the other two waits are fixed at
// 10 ms and zero.
LibApiImpl::Timing quickTiming(std::chrono::milliseconds quitTimeout) {
    return LibApiImpl::Timing{quitTimeout, std::chrono::milliseconds(10), std::chrono::milliseconds(0)};
}

namespace {
// These three prefixes are what the logging runner writes around each program; every other system
// line counts as the handler's.
bool isRunnerLine(const std::string& line) {
    return line.starts_with("Shell command! ") || line.starts_with("Shell exit code: ") ||
           line.starts_with("Shell Output: ");
}
}  // namespace

// Keeps the order of the log, which the tests compare line for line.
std::vector<std::string> handlerLines(const platform::log::Capture& log) {
    std::vector<std::string> out;
    for (std::string& line : log.systemLines())
        if (!isRunnerLine(line)) out.push_back(std::move(line));
    return out;
}

// Keeps only the command lines and drops exit codes and output, so they pair one to one with the
// logged runs that expectRuns expects.
std::vector<std::string> shellCommandLines(const platform::log::Capture& log) {
    std::vector<std::string> out;
    for (std::string& line : log.systemLines())
        if (line.starts_with("Shell command! ")) out.push_back(std::move(line));
    return out;
}

// Matches whole lines only; a line that merely contains the text does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void FakesTest::SetUp() {
    // The handler refuses applications that group or others can write: what the tests lay out is modest.
    ::umask(022);
    // Runs before each test body, so every case starts without the applications, agents and stores
    // of earlier cases.
    resetSystemRoot();
}

// Builds both expected lists from one table. A program in a system folder is expected at its
// recording fake's path, and any other program, such as an installer inside the bundle, at its own
// path. A run with `logged` false adds a call but no "Shell command!" line.
void FakesTest::expectRuns(const std::vector<ProgramRun>& expected) const {
    std::vector<Call> calls;
    std::vector<std::string> commands;
    for (const ProgramRun& run : expected) {
        const fs::path path(run.macPath);
        const std::string folder = path.parent_path().string();
        // Only these exact parent folders count: "/bin/mkdir" is faked, while "/usr/local/bin/x"
        // or "/bin/sub/x" would be expected at their own path.
        bool system = folder == "/bin" || folder == "/usr/bin" || folder == "/usr/sbin" || folder == "/sbin";
        calls.push_back({system ? RecordingPrograms::fakeFor(run.macPath) : run.macPath, run.arguments});
        if (run.logged)
            commands.push_back("Shell command! " + run.macPath + " " + kestrane::util::bracketed(run.arguments));
    }
    // Both comparisons are of whole, ordered lists, so an extra, missing or reordered run fails.
    EXPECT_EQ(programs.calls(), calls);
    EXPECT_EQ(shellCommandLines(log), commands);
}

// Returns waitUntil's result, false on timeout; with >= a record that already holds more calls
// also succeeds.
bool FakesTest::waitForCalls(size_t count) const {
    return outside::tools::testing::waitUntil([&] { return programs.calls().size() >= count; });
}

RunningHost::RunningHost(const HostPaths& paths) {
    const fs::path executable = fs::path(paths.app) / "Contents/MacOS" / paths.name;
    const fs::path pidFile = fs::path(paths.root) / "var/run" / (paths.name + ".pid");
    fs::create_directories(executable.parent_path());
    // Overwriting lets a second RunningHost in the same system root replace an earlier copy.
    fs::copy_file(fs::path(VX_BINARY_DIR) / "outside/host-app/outside_host_app_main", executable,
                  fs::copy_options::overwrite_existing);
    // The host loads both libraries from its bundle's Frameworks folder.
    const fs::path frameworks = fs::path(paths.app) / "Contents/Frameworks";
    fs::create_directories(frameworks);
    for (const char* library : {"kestrane-c/libkestrane.so.1", "draskel-c/libdraskel.so.1"})
        fs::copy_file(fs::path(VX_BINARY_DIR) / library, frameworks / fs::path(library).filename(),
                      fs::copy_options::overwrite_existing);
    // Lookup::asGiven runs the copied file at this path rather than searching for the name.
    auto pid = platform::task::startDetached(executable.string(), {}, platform::task::Output::discarded,
                                             platform::task::Lookup::asGiven);
    if (!pid) throw std::runtime_error("cannot start " + executable.string());
    // Held before the wait below: if the constructor then throws, the already built guard_ is
    // destroyed and ends the started process.
    guard_.hold(*pid);
    // The host writes its pid file once it runs from its bundle.
    const std::string expected = std::to_string(*pid) + "\n";
    if (!outside::tools::testing::waitUntil([&] { return outside::tools::testing::readAll(pidFile) == expected; }))
        throw std::runtime_error("the host application did not start");
}

}  // namespace selvane::testing
