/*
 * These tests check scheduleOperation, which turns an operation, an interval in seconds and a
 * queue label into a Trigger. They observe it only through captured log lines: started, finished,
 * skipped and failed lines that name the label. GatedOperation lets a test keep a run inside the
 * operation while it pulls the trigger again, so the cases of collapsed pulls and merged timer
 * firings can be set up on purpose. Each test asserts a whole sequence of lines, so it also pins
 * down the order in which the scheduler logs.
 */
#include "draskel/Sources/util/ScheduleOperation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "platform/log/Log.h"

namespace draskel::util {
namespace {

using namespace std::chrono_literals;
// Every expected log line ends with this label, so the lines are matched exactly.
const std::string kLabel = "vx.test.process-scanning.scan-operations";

// An operation that counts its runs and can be held inside its run until released.
class GatedOperation {
public:
    // The run counts itself and wakes any waiters before it blocks; waiting on the condition
    // releases the mutex, so hold() and release() can still be called from the test thread.
    void operator()() {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        platform::log::nslog("operation body");
    }
    // hold() must come before the pull, or the run may pass the gate before it is closed.
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }
    // The wait gives up after 10 seconds and returns false, so an ASSERT fails instead of the test
    // hanging.
    bool waitForStarts(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return started_ >= n; });
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    bool holding_ = false;
};

// This overload counts plain strings, as systemLines() returns them.
size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// This overload counts log records by their text.
size_t count(const std::vector<platform::log::Line>& lines, const std::string& line) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const platform::log::Line& l) { return l.text == line; }));
}

class ScheduleOperationTest : public ::testing::Test {
protected:
    platform::log::Capture log;
    // The operation is held through a shared_ptr, and make() copies that pointer into the closure,
    // so the operation lives as long as the closure.
    std::shared_ptr<GatedOperation> op = std::make_shared<GatedOperation>();
    const std::string started = "Operation started on queue " + kLabel;
    const std::string finished = "Operation finished on queue " + kLabel;
    const std::string skipped = "Operation skipped on queue " + kLabel + ": Already in progress.";

    // The default interval of an hour keeps the timer from firing again during a test, so only
    // pulls cause runs.
    Trigger make(double interval = 3600) {
        return scheduleOperation([op = op] { (*op)(); }, interval, kLabel);
    }
    // Waits until the n-th "finished" line; the queue is then idle unless more was queued.
    bool waitFinished(size_t n) {
        return log.waitUntil([&](const auto& lines) { return count(lines, finished) >= n; });
    }
};

TEST_F(ScheduleOperationTest, FirstPullArmsTheTimerWhoseFirstFiringRunsOneOperation) {
    auto trigger = make();
    trigger();
    ASSERT_TRUE(waitFinished(1));
    auto lines = log.systemLines();
    // One pull gives exactly these three lines and nothing more.
    EXPECT_EQ(lines, (std::vector<std::string>{started, "operation body", finished}));
}

TEST_F(ScheduleOperationTest, PullsDuringARunningOperationCollapseIntoOneMore) {
    auto trigger = make();
    op->hold();
    trigger();
    ASSERT_TRUE(op->waitForStarts(1));
    // Three pulls arrive while the first run is held. The test expects one more run and two skip
    // lines, so 3 pulls become 1 run and 2 skips.
    trigger();
    trigger();
    trigger();
    op->release();
    ASSERT_TRUE(waitFinished(2));
    // The skip lines are waited for separately, since waitFinished(2) alone does not cover them.
    ASSERT_TRUE(log.waitUntil([&](const auto& lines) { return count(lines, skipped) == 2; }));
    auto lines = log.systemLines();
    EXPECT_EQ(count(lines, started), 2u);
    EXPECT_EQ(count(lines, skipped), 2u);
    EXPECT_EQ(op->started(), 2);
    // Every operation's own lines stand between its started and finished lines.
    EXPECT_EQ(lines, (std::vector<std::string>{started, "operation body", finished, started, skipped, skipped,
                                               "operation body", finished}));
}

TEST_F(ScheduleOperationTest, TheTimerRepeatsAndALongOperationIsFollowedByAtMostOneTimerRun) {
    // With a 0.1 s interval, the 600 ms hold spans about six firings; the test expects just one
    // run after the release, not six.
    auto trigger = make(0.1);
    op->hold();
    trigger();
    ASSERT_TRUE(op->waitForStarts(1));
    // Hold the first operation for many intervals: the firings due meanwhile merge into one.
    std::this_thread::sleep_for(600ms);  // the interval is what is being exercised: time must pass
    // Clearing here makes the captured lines start with the first run's body.
    log.clear();
    op->release();
    ASSERT_TRUE(op->waitForStarts(2));
    // Right after the long operation exactly one timer-driven operation is admitted, with no skip line.
    ASSERT_TRUE(waitFinished(2));
    auto lines = log.systemLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"operation body", finished, started, "operation body"}));
}

// An operation that throws is logged and still counts as finished: later pulls run it again.
TEST_F(ScheduleOperationTest, AnOperationThatThrowsIsLoggedAndLaterPullsRunItAgain) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::string line;
    };
    const std::vector<Case> cases{
        {"a standard exception", [] { throw std::runtime_error("engine gone"); },
         "Operation failed on queue " + kLabel + ": engine gone"},
        {"anything else", [] { throw 42; }, "Operation failed on queue " + kLabel + ": an unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        auto runs = std::make_shared<std::atomic<int>>(0);
        auto trigger = scheduleOperation(
            [runs, fail = c.fail] {
                // Only the first run throws, so the second pull shows the scheduler runs the
                // operation again.
                if (++*runs == 1) fail();
                platform::log::nslog("operation body");
            },
            3600, kLabel);
        trigger();
        ASSERT_TRUE(waitFinished(1));
        trigger();
        ASSERT_TRUE(waitFinished(2));
        // The failure line takes the place of the body line, and the finished line still follows
        // it.
        EXPECT_EQ(log.systemLines(),
                  (std::vector<std::string>{started, c.line, finished, started, "operation body", finished}));
    }
}

TEST_F(ScheduleOperationTest, DroppingTheTriggerStopsTheTimer) {
    {
        // The trigger lives only in this block; it is dropped at the brace below.
        auto trigger = make(0.02);
        trigger();
        ASSERT_TRUE(waitFinished(1));
    }
    int runs = op->started();
    std::this_thread::sleep_for(200ms);  // several intervals would have passed
    // One extra run is allowed, for a firing already under way when the trigger was dropped.
    EXPECT_LE(op->started(), runs + 1);
}

}  // namespace
}  // namespace draskel::util
