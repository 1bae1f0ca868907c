/*
 * Tests run, startDetached, startService, standardOutputText and utf8OrEmpty by starting the
 * platform_task_probe helper in a chosen mode and checking what it reports back. Most calls go
 * through probe, which always passes Lookup::asGiven. The tests cover argument passing, where
 * output goes, output larger than a pipe, grandchildren that keep the pipe open, signal exit
 * statuses, start failures logged by name, the descriptors and signal state a child inherits,
 * concurrent calls, reaping of detached children, and services' sessions, environments and logs.
 * Waits on other processes go through waitUntil, and scratch files go in a TemporaryFolder.
 */
#include "platform/task/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include "platform/log/Log.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/WaitUntil.h"
#include "platform/text/Utf8.h"

namespace platform::task {
namespace {

namespace fs = std::filesystem;

// VX_BINARY_DIR is fixed at compile time, so the probe must sit at this path in the build tree.
const std::string kProbe = std::string(VX_BINARY_DIR) + "/platform/task/platform_task_probe";

Result probe(const std::vector<std::string>& arguments, Output output = Output::standardOutputAndError) {
    return run(kProbe, arguments, output, Lookup::asGiven);
}

// Bytes after the last NUL are dropped, and two NULs in a row give an empty string: "a\0\0b\0"
// gives {"a", "", "b"}.
std::vector<std::string> splitAtNul(const std::string& bytes) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\0') {
            out.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

using platform::testing::TemporaryFolder;
using platform::testing::waitUntil;

TEST(ChildProcess, EveryArgumentArrivesAsOneUnchangedArgument) {
    const std::vector<std::string> arguments{
        "plain", "", "two words", "say \"hi\"", "a; rm -rf /", "x && y", "$(touch /tmp/vx-pwned)", "`id`",
        "*", "-a", "line\nfeed", "tab\there", "back\\slash", "Acme \xC3\xA9t\xC3\xA9.app", "'single'"};
    // The probe echoes argv[2] onward, so the mode word comes first and is left out of the
    // comparison.
    std::vector<std::string> withMode{"argv"};
    withMode.insert(withMode.end(), arguments.begin(), arguments.end());
    Result r = probe(withMode, Output::standardOutput);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(splitAtNul(r.output), arguments);
}

TEST(ChildProcess, OutputGoesWhereAsked) {
    // "fail" writes only to standard error, so its text reaching output shows that standard error
    // joined the pipe.
    Result both = probe({"fail", "broken pipe dream"}, Output::standardOutputAndError);
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.output, "broken pipe dream");

    // Standard error stays with the caller: the pipe sees standard output alone.
    Result outOnly = probe({"fail", "not in the pipe"}, Output::standardOutput);
    EXPECT_EQ(outOnly.status, 1);
    EXPECT_EQ(outOnly.output, "");

    // Nothing is captured when output is inherited, so output stays empty even though the probe
    // wrote "x\0".
    Result inherited = probe({"argv", "x"}, Output::inherited);
    EXPECT_TRUE(inherited.started);
    EXPECT_EQ(inherited.output, "");
}

TEST(ChildProcess, FarMoreOutputThanAPipeHoldsIsReadWhole) {
    const size_t bytes = 8 * 1024 * 1024;
    Result r = probe({"flood", std::to_string(bytes)});
    ASSERT_EQ(r.status, 0);
    // The probe writes 2048 chunks of 4096 bytes, alternating between standard output and standard
    // error, then "END\n": 8 MiB plus 4 bytes.
    ASSERT_EQ(r.output.size(), bytes + 4);
    EXPECT_EQ(r.output.substr(r.output.size() - 4), "END\n");
    // Odd-numbered chunks go to standard error as 'e', which is 1024 chunks, or 4 MiB: bytes / 2.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), 'e'), static_cast<long>(bytes / 2));
}

// An installer that starts a daemon in the background leaves it holding the output pipe: the caller must
// come back once the installer itself has exited, with all that the installer wrote.
TEST(ChildProcess, AGrandchildHoldingThePipeDoesNotHoldTheCallerNorCutTheChildsOutput) {
    struct Case {
        size_t bytes;
        bool chatty;  // the grandchild writes to the pipe without end
    };
    // The cases are: no output before "END\n", 3 MiB (more than a pipe buffers), and 64 KiB while
    // the grandchild writes 'g' without end.
    for (const Case& c : {Case{0, false}, Case{3 * 1024 * 1024, false}, Case{64 * 1024, true}}) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.chatty ? " chatty" : ""));
        TemporaryFolder folder;
        const std::string pidFile = folder / "grandchild";
        std::vector<std::string> arguments{"orphan", pidFile, std::to_string(c.bytes)};
        if (c.chatty) arguments.push_back("chatty");
        // Run on another thread so that a caller stuck on the pipe ends as a failed wait instead
        // of a hung test.
        auto running = std::async(std::launch::async, [&] { return probe(arguments, Output::standardOutput); });
        // Whether the call returned is recorded before the kill, so a return that only the kill
        // allowed still counts as a failure.
        bool returned = running.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // The grandchild goes in any case; that also frees a caller that waited for the pipe's end.
        pid_t grandchild = 0;
        // The child writes the pid file before its own output, so it is there even while the
        // caller is blocked.
        ASSERT_TRUE(waitUntil([&] { return (std::ifstream(pidFile) >> grandchild) && grandchild > 0; }));
        ::kill(grandchild, SIGKILL);
        Result r = running.get();
        EXPECT_TRUE(returned) << "the caller waited for the grandchild";
        EXPECT_EQ(r.status, 0);
        if (c.chatty) {
            // The grandchild's 'g' bytes may be mixed in and follow "END\n", so only the 'x' count
            // and the presence of "END\n" are checked.
            EXPECT_EQ(std::count(r.output.begin(), r.output.end(), 'x'), static_cast<long>(c.bytes));
            EXPECT_NE(r.output.find("END\n"), std::string::npos);
        } else {
            // Here the grandchild writes nothing, so output must be exactly the child's bytes.
            EXPECT_EQ(r.output, std::string(c.bytes, 'x') + "END\n");
        }
    }
}

// A process that is not the test's child, held by a process descriptor so that a signal never reaches a
// later process given the same id. It is killed when the handle goes, whatever the test's outcome.
class ProcessHandle {
public:
    // pidfd_open refers to the process itself rather than its number, so a reused pid cannot
    // receive the signal.
    explicit ProcessHandle(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~ProcessHandle() {
        // Runs before the async future is destroyed, so a caller still waiting on the pipe is
        // released.
        if (fd_) signal(SIGKILL);
    }
    bool valid() const { return static_cast<bool>(fd_); }
    bool signal(int number) { return ::syscall(SYS_pidfd_send_signal, fd_.get(), number, nullptr, 0) == 0; }
    bool waitForEnd(std::chrono::milliseconds limit) {
        // A pidfd becomes readable when its process ends, so poll returning 1 means the grandchild
        // is gone.
        pollfd fds{fd_.get(), POLLIN, 0};
        return ::poll(&fds, 1, static_cast<int>(limit.count())) == 1;
    }

private:
    platform::posix::FileDescriptor fd_;
};

// Whether this process holds a descriptor on the file that a /proc link names ("pipe:[...]").
bool holds(const std::string& target) {
    std::error_code error;
    // If /proc/self/fd cannot be opened, the iterator starts at its end and the function returns
    // false.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code gone;
        // A descriptor closed during the scan sets gone and is not counted.
        if (fs::read_symlink(entry.path(), gone).string() == target && !gone) return true;
    }
    return false;
}

// The daemon an installer leaves behind goes on writing to the pipe after the caller came back; it must
// find someone reading there, not die of SIGPIPE, and the pipe must go once the daemon lets go of it.
TEST(ChildProcess, AGrandchildWritingAfterTheCallerCameBackLivesOn) {
    for (Output output : {Output::standardOutput, Output::standardOutputAndError}) {
        SCOPED_TRACE(output == Output::standardOutput ? "standard output" : "standard output and error");
        TemporaryFolder folder;
        const std::string pidFile = folder / "grandchild";
        const std::string marker = folder / "survived";
        auto running = std::async(std::launch::async, [&] {
            // "late" makes the grandchild wait for SIGUSR1, then write "late\n", then create the
            // marker.
            return probe({"orphan", pidFile, "100000", "late", marker}, output);
        });
        pid_t pid = 0;
        ASSERT_TRUE(waitUntil([&] { return (std::ifstream(pidFile) >> pid) && pid > 0; }));
        // Declared after the call, so that it goes first: a caller that waits for the pipe's end is freed.
        ProcessHandle grandchild(pid);
        ASSERT_TRUE(grandchild.valid()) << "the grandchild ended before it was asked to write";
        ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the caller waited for the grandchild";
        Result r = running.get();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, std::string(100000, 'x') + "END\n");

        std::error_code error;
        // The grandchild's descriptor 1 is the pipe, and its /proc link text names that pipe.
        const std::string pipe = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", error).string();
        ASSERT_FALSE(error) << error.message();
        // This process holding the same pipe shows that its reading end is still open after run
        // returned.
        EXPECT_TRUE(holds(pipe)) << "the reading end was closed under the grandchild";

        ASSERT_TRUE(grandchild.signal(SIGUSR1));
        ASSERT_TRUE(grandchild.waitForEnd(std::chrono::seconds(10)));
        // The marker is created only after the write of "late\n" succeeds, so a missing marker
        // means the write killed the grandchild.
        EXPECT_TRUE(fs::exists(marker)) << "the grandchild died writing to the pipe";
        // Once the grandchild has exited, this process must let go of its end as well; the check
        // is polled because that may take a moment.
        EXPECT_TRUE(waitUntil([&] { return !holds(pipe); })) << "the pipe outlived its last writer";
    }
}

TEST(ChildProcess, AChildKilledBySignalGivesOneHundredTwentyEightPlusTheSignal) {
    // With Linux numbering, SIGKILL (9) gives 137 and SIGTERM (15) gives 143.
    EXPECT_EQ(probe({"die", std::to_string(SIGKILL)}).status, 128 + SIGKILL);
    EXPECT_EQ(probe({"die", std::to_string(SIGTERM)}).status, 128 + SIGTERM);
}

TEST(ChildProcess, AProgramThatCannotStartIsLoggedByNameAndGivesTheFailureStatus) {
    TemporaryFolder folder;
    std::string notExecutable = folder / "not-executable";
    // The script's content is runnable; only the cleared execute bit should stop it.
    std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";
    ::chmod(notExecutable.c_str(), 0644);
    std::string missing = folder / "missing";
    std::string aFolder = folder.path();

    // A missing file, a file without execute permission and a folder each fail in the start step
    // itself, not in the program.
    for (const std::string& program : {missing, notExecutable, aFolder}) {
        SCOPED_TRACE(program);
        log::Capture capture;
        Result r = run(program, {"argv"}, Output::standardOutputAndError, Lookup::asGiven);
        EXPECT_FALSE(r.started);
        EXPECT_EQ(r.status, kCannotStartStatus);
        auto lines = capture.systemLines();
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 tests only for a prefix; the text after the colon is not checked.
        EXPECT_EQ(lines[0].rfind("Cannot start program " + program + ": ", 0), 0u) << lines[0];
    }
}

TEST(ChildProcess, BadInputRunsNothing) {
    TemporaryFolder folder;
    std::string marker = folder / "ran";
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        std::string why;
    };
    const std::vector<Case> cases{
        {"platform_task_probe", {"touch", marker}, "not an absolute path"},
        {"", {"touch", marker}, "not an absolute path"},
        {kProbe, {"touch", marker, std::string("a\0b", 3)}, "an argument holds a NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        log::Capture capture;
        Result r = run(c.program, c.arguments, Output::standardOutputAndError, Lookup::asGiven);
        EXPECT_FALSE(r.started);
        EXPECT_EQ(r.status, kCannotStartStatus);
        ASSERT_EQ(capture.systemLines().size(), 1u);
        EXPECT_NE(capture.systemLines()[0].find(c.why), std::string::npos);
        // The marker is absent only if the probe never got as far as its "touch" mode.
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST(ChildProcess, NoDescriptorOfTheParentLeaksIntoTheChild) {
    // Opened without close-on-exec on purpose, as careless code in a host process might.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    for (Output output : {Output::standardOutput, Output::standardOutputAndError}) {
        Result r = probe({"fds"}, output);
        // The probe leaves out its own directory descriptor, so only 0, 1 and 2 may remain.
        EXPECT_EQ(r.output, "0 1 2 ");
    }
    ::close(leaky);
}

TEST(ChildProcess, TheChildStartsWithNoBlockedOrIgnoredSignals) {
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    Result r;
    std::thread caller([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        r = probe({"signals"}, Output::standardOutput);
    });
    caller.join();
    ::sigaction(SIGPIPE, &previous, nullptr);
    // The probe counts blocked signals 1 to 31 and reports whether SIGPIPE has its default action.
    EXPECT_EQ(r.output, "blocked=0 sigpipe=default");
}

TEST(ChildProcess, CallsFromManyThreadsEachGetTheirOwnChild) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // 8 threads × 15 calls = 120 children, each with a text unique to its thread and call.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 15; ++i) {
                std::string mine = "thread " + std::to_string(t) + " call " + std::to_string(i);
                Result r = probe({"argv", mine});
                // The argv mode ends each argument with a NUL, so a correct output is the text
                // plus one NUL byte.
                if (r.status != 0 || r.output != mine + std::string(1, '\0')) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ChildProcess, ADetachedChildRunsOnItsOwnAndIsReaped) {
    TemporaryFolder folder;
    std::string marker = folder / "started";
    std::optional<pid_t> pid = startDetached(kProbe, {"touch", marker}, Output::discarded, Lookup::asGiven);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(waitUntil([&] { return fs::exists(marker); }));
    // Reaped: the process entry goes away instead of staying behind as a zombie.
    std::string entry = "/proc/" + std::to_string(*pid);
    // A finished child that nobody waits for keeps its /proc entry, so the entry disappearing
    // shows it was reaped.
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(entry); })) << "child " << *pid << " left a zombie";

    log::Capture capture;
    // A missing program gives no pid and exactly one system log line.
    EXPECT_FALSE(startDetached(folder / "missing", {}, Output::inherited, Lookup::asGiven));
    EXPECT_EQ(capture.systemLines().size(), 1u);
}

TEST(ChildProcess, AServiceGetsItsOwnSessionExactlyItsEnvironmentAndAppendsToItsLog) {
    TemporaryFolder folder;
    const std::string log = folder / "service.log";
    { std::ofstream(log) << "earlier\n"; }
    std::optional<pid_t> pid = startService(kProbe, {"service"}, {{"VX_ONE=1", "PATH=/bin"}, log});
    ASSERT_TRUE(pid);
    // The probe prints its environment entries in order, then its session and stdin checks, and
    // finally standard error's line; so the environment holds only the two given entries, and
    // standard error reaches the log as well.
    const std::string expected = "earlier\nVX_ONE=1\nPATH=/bin\nsession=yes\nstdin=empty\nstderr\n";
    auto contents = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The service runs on its own, so the log is polled until it is complete.
    EXPECT_TRUE(waitUntil([&] { return contents() == expected; })) << contents();

    // Whatever is in the log's place and is no regular file is refused: nothing starts.
    const std::string link = folder / "link.log";
    fs::create_symlink(log, link);
    log::Capture capture;
    EXPECT_FALSE(startService(kProbe, {"service"}, {{}, link}));
    EXPECT_FALSE(startService(kProbe, {"service"}, {{}, folder.path()}));
    EXPECT_FALSE(startService(kProbe, {"service"}, {{"NOEQUALS"}, log}));
    // A symlink to the log, a folder, and an environment entry without '=' each give one log line
    // and no start.
    EXPECT_EQ(capture.systemLines().size(), 3u);
    // None of the refused starts wrote to the log.
    EXPECT_EQ(contents(), expected);
}

TEST(ChildProcess, StandardOutputTextIsEmptyUnlessValidUtf8) {
    // The argv mode's trailing NUL is part of the output: 6 bytes of text plus 1.
    EXPECT_EQ(standardOutputText(kProbe, {"argv", "h\xC3\xA9llo"}), std::string("h\xC3\xA9llo\0", 7));
    EXPECT_EQ(standardOutputText(kProbe, {"invalid-utf8"}), "");
    // "fail" writes only to standard error, so nothing reaches standard output.
    EXPECT_EQ(standardOutputText(kProbe, {"fail", "error text is not captured"}), "");
    EXPECT_EQ(standardOutputText("/nonexistent/program", {}), "");
}

TEST(Utf8, ValidityFollowsTheStandard) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Covers overlong forms, surrogates, values above U+10FFFF, cut-short sequences, lone
    // continuation bytes and 0xFF.
    const std::vector<Case> cases{
        {"", true},
        {"plain ascii", true},
        {std::string("nul \0 inside", 12), true},
        {"\xC3\xA9", true},                  // é
        {"\xE2\x82\xAC", true},              // €
        {"\xF0\x9F\x98\x80", true},          // emoji
        {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
        {"\xC0\xAF", false},                 // overlong "/"
        {"\xE0\x80\xAF", false},             // overlong
        {"\xED\xA0\x80", false},             // surrogate
        {"\xF4\x90\x80\x80", false},         // above U+10FFFF
        {"\xC3", false},                     // cut short
        {"\xE2\x82", false},
        {"\x80", false},                     // lone continuation
        {"\xFF", false},
        {"ok \xC3\x28", false},              // bad continuation
    };
    // PrintToString escapes the bytes, so a failing case reads legibly.
    for (const Case& c : cases) EXPECT_EQ(text::isValidUtf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8OrEmpty("caf\xC3\xA9"), "caf\xC3\xA9");
    // 0xE9 is a three-byte lead followed by nothing, so the whole text is refused.
    EXPECT_EQ(utf8OrEmpty("caf\xE9"), "");
}

}  // namespace
}  // namespace platform::task
