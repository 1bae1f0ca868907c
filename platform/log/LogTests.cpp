/*
 * Exercises nslog, print and Capture. One test points standard error at a pipe to check the shape
 * of a written line. The others read back what Capture recorded: across both streams, across eight
 * writing threads, and from a thread that waits. Capture keeps each text as given, without prefix
 * or escaping, and the assertions compare against that.
 */
#include "platform/log/Log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace platform::log {
namespace {

// Runs `body` with standard error going to a pipe and returns what it wrote.
std::string captureStderr(const std::function<void()>& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A duplicate of the real standard error is kept so that it can be restored after body runs.
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    // The pipe is read only after body returns, so body must write less than the pipe holds or it
    // blocks.
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fds[1]);
    // The write end and its dup2 copy are closed by now, so the read loop ends at end of file once
    // the pipe is drained.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return out;
}

TEST(Log, NslogLineCarriesTimeProcessAndPidAndTheTextAsData) {
    // "%" and "%@" would be format directives if the text were used as a format; they must appear
    // as written.
    std::string err = captureStderr([] { nslog("100% of %@ and %s stay as written"); });
    // The program name in the line is the test binary's short name, and the first group captures
    // the process id.
    std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} platform_log_tests\[(\d+):\d+\] 100% of %@ and %s stay as written\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, shape)) << err;
    EXPECT_EQ(std::stol(m[1]), ::getpid());
}

TEST(Log, CaptureKeepsBothStreamsInWrittenOrder) {
    Capture capture;
    nslog("first");
    // Capture keeps print's own line feed, and output() adds one more, giving "second\n\n".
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
    // 8 threads times 200 lines each.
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
    // Uses the default ten-second time-out, so a slow writer thread still passes.
    EXPECT_TRUE(capture.waitForSystemLine("late line"));
    writer.join();
    // A line never written makes the short wait time out and return false.
    EXPECT_FALSE(capture.waitForSystemLine("never written", std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace platform::log
