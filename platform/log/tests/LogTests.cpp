#include "platform/log/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "platform/thread/Thread.h"

extern char** environ;

namespace platform::log {
namespace {

// Runs `body` with standard error going to a pipe and returns what it wrote.
std::string captureStderr(const std::function<void()>& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return out;
}

// A pipe whose reader is gone: writing to its other end fails with EPIPE and raises SIGPIPE.
struct BrokenPipe {
    int writer = -1;
    BrokenPipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::close(fds[0]);
        writer = fds[1];
    }
    ~BrokenPipe() { ::close(writer); }
};

// Runs the probe with one standard stream on a broken pipe and the other on /dev/null; its wait status.
int runProbeIntoBrokenPipe(const std::string& mode, int brokenStream) {
    BrokenPipe broken;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, broken.writer, brokenStream);
    // The child starts with SIGPIPE at its default action and unblocked, as a host program may run us.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string program = VX_LOG_PROBE;
    std::string text = "a line nobody reads";
    char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), text.data(), nullptr};
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(error, 0);
    if (error != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST(Log, ALineToAStreamNobodyReadsLeavesTheProcessRunningWithNoSigpipeLeftBehind) {
    struct Case {
        std::string mode;
        int stream;
    };
    for (const Case& c : {Case{"nslog", STDERR_FILENO}, Case{"print", STDOUT_FILENO}}) {
        SCOPED_TRACE(c.mode);
        int status = runProbeIntoBrokenPipe(c.mode, c.stream);
        ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
        ASSERT_TRUE(WIFEXITED(status));
        // 1: a SIGPIPE was left pending; 2: SIGPIPE was left blocked.
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// The caller's own SIGPIPE state is the caller's: a signal it had pending stays pending, a block it had
// stays, and only the signal that the failed write raised is taken back.
TEST(Log, ABrokenStreamKeepsTheCallersBlockedAndPendingSigpipe) {
    for (bool pendingBefore : {false, true}) {
        SCOPED_TRACE(pendingBefore ? "pending before" : "not pending before");
        bool pendingAfter = false, blockedAfter = false;
        // A thread of its own, so that the test's other threads keep their masks.
        std::thread([&] {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
            if (pendingBefore) ::pthread_kill(::pthread_self(), SIGPIPE);
            {
                BrokenPipe broken;
                int saved = ::dup(STDERR_FILENO);
                ::dup2(broken.writer, STDERR_FILENO);
                nslog("a line nobody reads");
                ::dup2(saved, STDERR_FILENO);
                ::close(saved);
            }
            sigset_t pending, blocked;
            sigpending(&pending);
            pendingAfter = sigismember(&pending, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
            blockedAfter = sigismember(&blocked, SIGPIPE);
            timespec zero{};
            while (::sigtimedwait(&pipeOnly, nullptr, &zero) > 0) {
            }
        }).join();
        EXPECT_EQ(pendingAfter, pendingBefore);
        EXPECT_TRUE(blockedAfter);
    }
}

TEST(Log, NslogLineCarriesTimeProcessAndPidAndTheTextAsData) {
    std::string err = captureStderr([] { nslog("100% of %@ and %s stay as written"); });
    std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} platform_log_tests\[(\d+):\d+\] 100% of %@ and %s stay as written\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, shape)) << err;
    EXPECT_EQ(std::stol(m[1]), ::getpid());
}

TEST(Log, EveryEntryStaysOneEntryOfText) {
    struct Case {
        std::string text;
        std::string written;  // after the prefix
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"plain text", "plain text\n"},
        // A line feed goes on as a continuation line; nothing else starts a line.
        {"Scan: /tmp/x\nQLD Controller: forged", "Scan: /tmp/x\n\tQLD Controller: forged\n"},
        {"a\r\nb\n", "a\\x0d\n\tb\n\t\n"},
        {"Shell Output: \n two\nlines", "Shell Output: \n\t two\n\tlines\n"},
        // Control bytes of outside data show as escapes; a tab stays.
        {"Detected outbound flow on hostname: evil\0.example.org"s,
         "Detected outbound flow on hostname: evil\\x00.example.org\n"},
        {"bell\a esc\x1b[2J del\x7f tab\tend", "bell\\x07 esc\\x1b[2J del\\x7f tab\tend\n"},
        // UTF-8 stays, the C1 controls and bytes that are not UTF-8 do not.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n"},
        {"c1 \xc2\x9b" "2J nel \xc2\x85.", "c1 \\xc2\\x9b2J nel \\xc2\\x85.\n"},
        {"bad \xff \xc3 \xe2\x82 \xed\xa0\x80 \xc0\xaf end",
         "bad \\xff \\xc3 \\xe2\\x82 \\xed\\xa0\\x80 \\xc0\\xaf end\n"},
        // A backslash is no escape of its own: a stored JSON text keeps its "\/".
        {R"(Some state already exists: {"path":"\/Users"})", R"(Some state already exists: {"path":"\/Users"})" "\n"},
    };
    const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} platform_log_tests\[\d+:\d+\] )");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        Capture capture;
        std::string err = captureStderr([&] { nslog(c.text); });
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, prefix)) << err;
        EXPECT_EQ(m.suffix().str(), c.written);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].text, c.text);
    }
}

// Eight threads log at once, short lines and lines longer than a pipe takes in one write, into a pipe that
// another thread drains: every line arrives whole, none is lost, and each thread's lines keep their order.
TEST(Log, LinesFromEightThreadsAtOnceArriveWholeAndInOrderThroughAPipe) {
    constexpr int kThreads = 8, kLines = 400;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string out;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
        auto body = [t, &ready] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < kLines; ++i) {
                // Every fourth line is longer than PIPE_BUF, which a pipe may split between writers.
                std::string filler(i % 4 == 0 ? 6000 : 20, static_cast<char>('a' + t));
                nslog("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler);
            }
        };
        // Half of them the platform's own threads, half of them foreign ones.
        threads.push_back(t % 2 ? thread::start(body) : std::thread(body));
    }
    for (auto& th : threads) th.join();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    reader.join();
    ::close(fds[0]);

    const std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} platform_log_tests\[\d+:\d+\] thread (\d) line (\d+) ([a-h]+)$)");
    std::vector<int> next(kThreads, 0);
    size_t start = 0;
    int lines = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a line without its end";
        std::string line = out.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 200);
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        EXPECT_EQ(m[3].str(), std::string(i % 4 == 0 ? 6000 : 20, static_cast<char>('a' + t)));
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

// A fork child's line names the child, also when the parent had logged (and so known its ids) before.
TEST(Log, AForkChildsLinesCarryItsOwnProcessAndThread) {
    std::string err = captureStderr([] {
        nslog("parent before");
        pid_t child = ::fork();
        if (child == 0) {
            nslog("child line");
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        nslog("parent after");
    });
    const std::regex line(R"(platform_log_tests\[(\d+):(\d+)\] (parent before|child line|parent after)\n)");
    std::map<std::string, std::pair<long, long>> ids;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
        ids[(*it)[3]] = {std::stol((*it)[1]), std::stol((*it)[2])};
    ASSERT_EQ(ids.size(), 3u) << err;
    EXPECT_EQ(ids["parent before"], ids["parent after"]);
    EXPECT_EQ(ids["parent before"].first, ::getpid());
    EXPECT_NE(ids["child line"].first, ::getpid());
    // The forking thread is the child's main thread.
    EXPECT_EQ(ids["child line"].first, ids["child line"].second);
}

// One of the platform's threads writes to a stream nobody reads without any guard of its own: the process
// lives on and no SIGPIPE stays pending for the thread.
TEST(Log, APlatformThreadsLineToABrokenPipeLeavesNoSigpipeBehind) {
    bool pendingAfter = true, blockedAfter = false;
    thread::start([&] {
        BrokenPipe broken;
        int saved = ::dup(STDERR_FILENO);
        ::dup2(broken.writer, STDERR_FILENO);
        nslog("a line nobody reads");
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        sigset_t pending, blocked;
        sigpending(&pending);
        pendingAfter = sigismember(&pending, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        blockedAfter = sigismember(&blocked, SIGPIPE);
    }).join();
    EXPECT_FALSE(pendingAfter);
    EXPECT_TRUE(blockedAfter);
}

TEST(Log, CaptureKeepsBothStreamsInWrittenOrder) {
    Capture capture;
    nslog("first");
    print("second\n");
    nslog("third");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].stream, Stream::system);
    EXPECT_EQ(lines[0].text, "first");
    EXPECT_EQ(lines[1].stream, Stream::standardOutput);
    EXPECT_EQ(lines[1].text, "second\n");
    EXPECT_EQ(capture.output(), "second\n\n");
    EXPECT_EQ(capture.systemLines(), (std::vector<std::string>{"first", "third"}));
}

TEST(Log, LinesFromManyThreadsAreAllRecordedWhole) {
    Capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) nslog("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    auto lines = capture.systemLines();
    ASSERT_EQ(lines.size(), 1600u);
    // Each thread's own lines stay in the order it wrote them.
    for (int t = 0; t < 8; ++t) {
        int next = 0;
        std::string prefix = "thread " + std::to_string(t) + " line ";
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) {
                EXPECT_EQ(l, prefix + std::to_string(next++));
            }
        EXPECT_EQ(next, 200);
    }
}

TEST(Log, WaitForSeesALineWrittenByAnotherThread) {
    Capture capture;
    std::thread writer([] { nslog("late line"); });
    EXPECT_TRUE(capture.waitForSystemLine("late line"));
    writer.join();
    EXPECT_FALSE(capture.waitForSystemLine("never written", std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace platform::log
