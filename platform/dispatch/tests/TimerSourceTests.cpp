/*
 * Tests the timer source that delivers its event handler as blocks on a serial queue. Once resumed
 * it fires for a deadline of now and repeats each interval; before resume it stays silent. Firings
 * that come while its queue is busy merge into one delivery, and after a cancel or destruction no
 * delivery starts. A later schedule replaces an earlier one, a throwing handler is logged while
 * the timer goes on, and a non-positive interval is logged and ignored. Each test sets the
 * handler, then schedules, then resumes.
 */
#include "platform/dispatch/TimerSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/dispatch/SerialQueue.h"
#include "platform/log/Log.h"
#include "platform/testing/Flag.h"
#include "platform/testing/WaitUntil.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;
using namespace platform::testing;

TEST(TimerSource, FiresAtOnceForADeadlineOfNowAndRunsOnItsQueue) {
    SerialQueue queue("test.timer.now");
    TimerSource timer(queue);
    Flag fired;
    bool onQueue = false;
    timer.setEventHandler([&] {
        // isCurrent tells whether the handler runs as a block of this queue.
        onQueue = queue.isCurrent();
        fired.set();
    });
    timer.schedule(Clock::now(), std::chrono::hours(1));
    timer.resume();
    ASSERT_TRUE(fired.waitFor());  // an hour's interval: only the first firing can come in time
    EXPECT_TRUE(onQueue);
}

TEST(TimerSource, RepeatsEveryInterval) {
    SerialQueue queue("test.timer.repeat");
    TimerSource timer(queue);
    std::atomic<int> deliveries{0};
    Flag thirdDelivery;
    timer.setEventHandler([&] {
        if (++deliveries == 3) thirdDelivery.set();
    });
    auto started = Clock::now();
    // First firing at 5 ms, then every 5 ms, so the third delivery comes no sooner than 5 + 5 + 5
    // = 15 ms after the start.
    timer.schedule(started + 5ms, 5ms);
    timer.resume();
    ASSERT_TRUE(thirdDelivery.waitFor());
    EXPECT_GE(Clock::now() - started, 15ms);
}

TEST(TimerSource, NothingFiresBeforeResume) {
    SerialQueue queue("test.timer.suspended");
    TimerSource timer(queue);
    std::atomic<int> deliveries{0};
    Flag fired;
    timer.setEventHandler([&] {
        ++deliveries;
        fired.set();
    });
    // Scheduling alone does not arm the timer.
    timer.schedule(Clock::now(), 1ms);
    Flag looked;
    int seenBeforeResume = -1;
    // The check runs on the timer's own queue after 20 ms, long after a deadline of now and many 1
    // ms intervals.
    queue.asyncAfter(20ms, [&] {
        seenBeforeResume = deliveries;
        looked.set();
    });
    ASSERT_TRUE(looked.waitFor());
    EXPECT_EQ(seenBeforeResume, 0);
    timer.resume();
    EXPECT_TRUE(fired.waitFor());
}

TEST(TimerSource, FiringsWhileItsQueueIsBusyMergeIntoOneDelivery) {
    SerialQueue queue("test.timer.merge");
    TimerSource timer(queue);
    constexpr auto interval = 10ms;
    std::atomic<int> deliveries{0};
    timer.setEventHandler([&] { ++deliveries; });

    Flag longBlockStarted;
    std::optional<int> deliveriesWhenLongBlockEnded;
    std::optional<int> deliveriesAtMarker;
    Flag markerRan;
    // The long block takes the queue before the timer is scheduled, so every firing in its time
    // lands while the queue is busy.
    queue.async([&] {
        longBlockStarted.set();
        // Stands for a long block of work: ten intervals pass while the queue is busy.
        std::this_thread::sleep_for(10 * interval);
        ASSERT_TRUE(waitUntil([&] { return queue.waitingCount() >= 1; }, 10s));  // the first firing is in
        // Expected 0: no delivery can run while this block holds the queue.
        deliveriesWhenLongBlockEnded = deliveries.load();
        // Queued behind whatever the firings above queued; later firings queue behind it.
        queue.async([&] {
            deliveriesAtMarker = deliveries.load();
            markerRan.set();
        });
    });
    ASSERT_TRUE(longBlockStarted.waitFor());
    // Scheduled while the long block runs; its first firing is due at once.
    timer.schedule(Clock::now(), interval);
    timer.resume();
    ASSERT_TRUE(markerRan.waitFor());
    timer.cancel();

    // Roughly ten firings came during the long block, yet only one delivery ran before the marker:
    // they merged into one pending delivery.
    EXPECT_EQ(deliveriesWhenLongBlockEnded, 0);
    EXPECT_EQ(deliveriesAtMarker, 1);
}

// Ways to stop a running timer; either way the handler never starts again.
enum class Stop { cancel, destroy };

void PrintTo(Stop stop, std::ostream* out) { *out << (stop == Stop::cancel ? "cancel" : "destroy"); }

class TimerStop : public ::testing::TestWithParam<Stop> {};

TEST_P(TimerStop, NoDeliveryStartsAfterwards) {
    SerialQueue queue("test.timer.stop");
    // Held in an optional so the destroy case can end the timer with reset while the queue lives
    // on.
    std::optional<TimerSource> timer(std::in_place, queue);
    constexpr auto interval = 2ms;
    std::atomic<int> deliveries{0};
    Flag delivered;
    timer->setEventHandler([&] {
        ++deliveries;
        delivered.set();
    });
    timer->schedule(Clock::now(), interval);
    timer->resume();
    ASSERT_TRUE(delivered.waitFor());
    if (GetParam() == Stop::cancel) {
        timer->cancel();
        EXPECT_TRUE(timer->isCancelled());
    } else {
        timer.reset();
    }
    int whenStopped = queue.sync([&] { return deliveries.load(); });  // a running handler has finished
    Flag looked;
    int later = -1;
    // 20 intervals of 2 ms give time for about 20 more firings had the stop not held.
    queue.asyncAfter(20 * interval, [&] {
        later = deliveries;
        looked.set();
    });
    ASSERT_TRUE(looked.waitFor());
    EXPECT_EQ(later, whenStopped);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, TimerStop, ::testing::Values(Stop::cancel, Stop::destroy),
                         [](const auto& info) { return info.param == Stop::cancel ? "Cancel" : "Destroy"; });

TEST(TimerSource, ANewScheduleReplacesTheOldOne) {
    SerialQueue queue("test.timer.reschedule");
    TimerSource timer(queue);
    Flag fired;
    timer.setEventHandler([&] { fired.set(); });
    timer.schedule(Clock::now() + std::chrono::hours(1), std::chrono::hours(1));
    timer.resume();
    // Rescheduled after resume to fire now; the old schedule is an hour away, so only the new one
    // can fire within the wait.
    timer.schedule(Clock::now(), std::chrono::hours(1));
    EXPECT_TRUE(fired.waitFor());
}

TEST(TimerSource, AHandlerThatThrowsIsLoggedAndTheTimerGoesOn) {
    log::Capture capture;
    SerialQueue queue("test.timer.throws");
    TimerSource timer(queue);
    std::atomic<int> deliveries{0};
    Flag second;
    timer.setEventHandler([&] {
        if (++deliveries == 2) second.set();
        // Throws on every delivery; reaching a second delivery shows the first throw stopped
        // neither the timer nor the queue.
        throw std::runtime_error("handler failed");
    });
    timer.schedule(Clock::now(), 2ms);
    timer.resume();
    EXPECT_TRUE(second.waitFor());
    EXPECT_TRUE(capture.waitForSystemLine(
        "dispatch: a block on queue \"test.timer.throws\" threw: handler failed; the queue goes on"));
}

TEST(TimerSource, ANonPositiveIntervalIsLoggedAndIgnored) {
    log::Capture capture;
    SerialQueue queue("test.timer.bad");
    TimerSource timer(queue);
    Flag fired;
    timer.setEventHandler([&] { fired.set(); });
    // Both schedules are refused, so the timer is resumed with none; -1 ms is logged as -1000000
    // ns.
    timer.schedule(Clock::now(), Duration::zero());
    timer.schedule(Clock::now(), -1ms);
    timer.resume();
    EXPECT_TRUE(capture.waitForSystemLine(
        "dispatch: timer on queue \"test.timer.bad\" given an interval of 0 ns; the schedule was not changed"));
    EXPECT_TRUE(capture.waitForSystemLine(
        "dispatch: timer on queue \"test.timer.bad\" given an interval of -1000000 ns; the schedule was not changed"));
    // Nothing may fire within 20 ms of resume, since no schedule was ever accepted.
    EXPECT_FALSE(fired.waitFor(20ms)) << "an ignored schedule armed the timer";
}

}  // namespace
}  // namespace platform::dispatch
