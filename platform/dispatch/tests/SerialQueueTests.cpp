/*
 * Tests the serial queue's promises. Blocks run one at a time and in each submitter's order; sync
 * runs on the caller's thread in its turn and hands back its result. Exceptions and empty blocks
 * are logged while the queue goes on, queued work outlives the last handle, and isCurrent follows
 * nesting. A table of cases checks that a sync onto a queue the thread is already running is
 * refused. Tests wait on a Flag set by the last block rather than sleeping, and often end with an
 * empty sync as a barrier, so every earlier block has run before the checks.
 */
#include "platform/dispatch/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/log/Log.h"
#include "platform/testing/Flag.h"
#include "platform/testing/Trace.h"
#include "platform/testing/WaitUntil.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;
using namespace platform::testing;

// Other tests' workers may still log while a case runs; look only at the lines that name `subject`.
std::vector<std::string> linesAbout(const log::Capture& capture, const std::string& subject) {
    // Keeps the capture's order, so a test can compare the filtered lines as one sequence.
    std::vector<std::string> out;
    for (auto& line : capture.systemLines())
        if (line.find(subject) != std::string::npos) out.push_back(line);
    return out;
}

TEST(SerialQueue, BlocksFromManyProducersRunOneAtATimeInEachProducersOrder) {
    SerialQueue queue("test.order");
    constexpr int producers = 8;
    constexpr int perProducer = 400;
    std::vector<std::pair<int, int>> seen;  // unguarded on purpose: the queue is the only guard
    // Counts blocks running at once; a block that finds it non-zero on entry proves two blocks
    // overlapped.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i)
                queue.async([&, p, i] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    seen.emplace_back(p, i);
                    inside.fetch_sub(1);
                });
        });
    for (auto& t : threads) t.join();
    queue.sync([] {});  // everything submitted before it has run

    EXPECT_FALSE(overlapped);
    // 8 × 400 = 3200 entries: none lost and none run twice.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(producers * perProducer));
    // next[p] is the index producer p's next block must carry, so a gap or a swap within one
    // producer fails here.
    std::vector<int> next(producers, 0);
    for (auto [p, i] : seen) {
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
    }
}

TEST(SerialQueue, SyncOnAFreeQueueRunsOnTheCallingThreadAndGivesBackTheResult) {
    SerialQueue queue("test.sync");
    std::thread::id ranOn;
    // The queue is idle, so the block runs at once on this thread and sync returns its value.
    int result = queue.sync([&] {
        ranOn = std::this_thread::get_id();
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(SerialQueue, SyncWaitsItsTurnBehindQueuedBlocksAndHoldsBackLaterOnes) {
    SerialQueue queue("test.turn");
    Trace events;
    Flag release;
    Flag aStarted;
    // A holds the queue until release is set; aStarted proves A has the queue before B, C and the
    // sync line up behind it.
    queue.async([&] {
        aStarted.set();
        release.waitFor();
        events.add("A");
    });
    queue.async([&] { events.add("B"); });
    queue.async([&] { events.add("C"); });

    ASSERT_TRUE(aStarted.waitFor());

    std::thread::id syncRanOn;
    // The sync is made from its own thread because it blocks until its turn, and the main thread
    // must still set release.
    std::thread caller([&] {
        queue.sync([&] {
            syncRanOn = std::this_thread::get_id();
            events.add("D");
        });
    });
    std::thread::id callerId = caller.get_id();
    // B, C and the sync caller wait behind A.
    ASSERT_TRUE(waitUntil([&] { return queue.waitingCount() == 3; }, 10s));
    // E is submitted only once the sync caller is counted as waiting, so it must run after D.
    queue.async([&] { events.add("E"); });
    release.set();
    caller.join();
    // An empty sync as a barrier: E has run before the events are read.
    queue.sync([] {});

    EXPECT_EQ(events.all(), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
    // Although it waited behind A, B and C, the sync block ran on the caller's own thread rather
    // than a worker.
    EXPECT_EQ(syncRanOn, callerId);
}

TEST(SerialQueue, AsyncBlocksDoNotRunOnTheSubmittingThread) {
    SerialQueue queue("test.async");
    Flag ran;
    std::thread::id ranOn;
    queue.async([&] {
        ranOn = std::this_thread::get_id();
        ran.set();
    });
    ASSERT_TRUE(ran.waitFor());
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(SerialQueue, AnExceptionFromAnAsyncBlockIsLoggedAndTheQueueGoesOn) {
    log::Capture capture;
    SerialQueue queue("test.throws");
    Flag after;
    // One std::exception and one non-standard throw; only the first log line can carry a what()
    // text.
    queue.async([] { throw std::runtime_error("boom"); });
    queue.async([] { throw 7; });
    queue.async([&] { after.set(); });
    ASSERT_TRUE(after.waitFor());
    EXPECT_TRUE(capture.waitForSystemLine("dispatch: a block on queue \"test.throws\" threw: boom; the queue goes on"));
    EXPECT_TRUE(capture.waitForSystemLine(
        "dispatch: a block on queue \"test.throws\" threw a non-standard exception; the queue goes on"));
}

TEST(SerialQueue, AnExceptionFromASyncBlockReachesTheCallerAndFreesTheQueue) {
    SerialQueue queue("test.sync-throws");
    // After the exception reaches the caller, the queue must take both an async and a sync block;
    // a queue left held by the failed sync would hang here.
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("from sync"); }), std::runtime_error);
    Flag ran;
    queue.async([&] { ran.set(); });
    EXPECT_TRUE(ran.waitFor());
    EXPECT_EQ(queue.sync([] { return 1; }), 1);
}

TEST(SerialQueue, EmptyBlocksAreLoggedAndDropped) {
    log::Capture capture;
    SerialQueue queue("test.empty");
    // Each of the three entry points logs its own line naming the call, and nothing is queued; the
    // final sync shows the queue still works.
    queue.async(Block{});
    queue.asyncAfter(Duration::zero(), Block{});
    queue.sync(Block{});
    EXPECT_EQ(linesAbout(capture, "\"test.empty\""),
              (std::vector<std::string>{
                  "dispatch: empty block passed to async on queue \"test.empty\"; nothing was submitted",
                  "dispatch: empty block passed to asyncAfter on queue \"test.empty\"; nothing was submitted",
                  "dispatch: empty block passed to sync on queue \"test.empty\"; nothing was submitted"}));
    EXPECT_EQ(queue.sync([] { return 3; }), 3);
}

TEST(SerialQueue, QueuedBlocksStillRunAfterTheLastHandleIsGone) {
    Flag release;
    Flag allRan;
    Flag delayedRan;
    std::atomic<int> ran{0};
    {
        SerialQueue queue("test.dropped");
        // The first block holds the queue until after the handle is destroyed, so the 100 blocks
        // and the delayed one are all still pending when the handle goes.
        queue.async([&] { release.waitFor(); });
        for (int i = 0; i < 100; ++i)
            queue.async([&] {
                if (++ran == 100) allRan.set();
            });
        queue.asyncAfter(std::chrono::milliseconds(1), [&] { delayedRan.set(); });
    }
    release.set();
    EXPECT_TRUE(allRan.waitFor());
    EXPECT_TRUE(delayedRan.waitFor());
}

TEST(SerialQueue, IsCurrentOnlyInsideItsOwnBlocks) {
    SerialQueue queue("test.current");
    SerialQueue other("test.current.other");
    EXPECT_FALSE(queue.isCurrent());
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        other.sync([&] {
            EXPECT_TRUE(other.isCurrent());
            // Nested syncs run on one thread, so inside other's block both queues count as
            // current.
            EXPECT_TRUE(queue.isCurrent());  // still inside its sync
        });
    });
    Flag checked;
    bool currentThere = false;
    queue.async([&] {
        // An async block runs on a worker, where only its own queue is current.
        currentThere = queue.isCurrent() && !other.isCurrent();
        checked.set();
    });
    ASSERT_TRUE(checked.waitFor());
    EXPECT_TRUE(currentThere);
}

// Sync onto a queue the calling thread is already running: each case arranges that situation one way and
// makes the offending call through `attempt`.
struct DeadlockCase {
    std::string name;
    std::string label;  // of the queue the offending sync targets
    // arrange gets the fixture's three queues and must call attempt, on whatever thread it sets
    // up, with the call that has to be refused; attempt records how that call ended.
    std::function<void(SerialQueue& serial, SerialQueue& other, ConcurrentQueue& concurrent,
                       const std::function<void(const std::function<void()>& offendingSync)>& attempt)>
        arrange;
};

void PrintTo(const DeadlockCase& c, std::ostream* out) { *out << c.name; }

// A fresh fixture per case gives every case its own three queues.
class SelfSync : public ::testing::TestWithParam<DeadlockCase> {
protected:
    SerialQueue serial{"test.deadlock.serial"};
    SerialQueue other{"test.deadlock.other"};
    ConcurrentQueue concurrent{"test.deadlock.concurrent"};
};

TEST_P(SelfSync, ThrowsDeadlockErrorWithoutRunningTheBlockAndLeavesTheQueueUsable) {
    log::Capture capture;
    bool threwDeadlock = false;
    std::string otherError;
    Flag attempted;
    // DeadlockError is told apart from other exceptions, whose message goes into the failure
    // output; attempted is set however the call ended, so no case hangs the test.
    GetParam().arrange(serial, other, concurrent, [&](const std::function<void()>& offendingSync) {
        try {
            offendingSync();
        } catch (const DeadlockError&) {
            threwDeadlock = true;
        } catch (const std::exception& e) {
            otherError = e.what();
        }
        attempted.set();
    });
    // In the async cases arrange returns before attempt runs, so the test waits for the flag.
    ASSERT_TRUE(attempted.waitFor());
    EXPECT_TRUE(threwDeadlock) << otherError;
    EXPECT_TRUE(capture.waitForSystemLine("dispatch: sync onto queue \"" + GetParam().label +
                                          "\" from a thread already running that queue would deadlock; "
                                          "the block was not run"));
    // Nothing stays owned by the refused call.
    EXPECT_EQ(serial.sync([] { return 1; }), 1);
    EXPECT_EQ(other.sync([] { return 2; }), 2);
    EXPECT_EQ(concurrent.syncBarrier([] { return 3; }), 3);
}

const DeadlockCase deadlockCases[] = {
    {"FromAnAsyncBlockOfTheQueue", "test.deadlock.serial",
     [](SerialQueue& s, SerialQueue&, ConcurrentQueue&, const auto& attempt) {
         // attempt is copied into the block because the block runs after arrange has returned; the
         // queue is a fixture member and outlives it.
         s.async([&s, attempt] { attempt([&s] { s.sync([] { ADD_FAILURE() << "block ran"; }); }); });
     }},
    {"FromInsideASyncOntoTheQueue", "test.deadlock.serial",
     [](SerialQueue& s, SerialQueue&, ConcurrentQueue&, const auto& attempt) {
         // The outer sync makes this thread the one running s, so the inner sync onto s is
         // refused.
         s.sync([&] { attempt([&s] { s.sync([] { ADD_FAILURE() << "block ran"; }); }); });
     }},
    {"ThroughAnAsyncBlockAndASyncOntoAnotherQueue", "test.deadlock.serial",
     [](SerialQueue& s, SerialQueue& o, ConcurrentQueue&, const auto& attempt) {
         s.async([&s, &o, attempt] {
             // The worker running s's block enters o's sync; it is still running s, so a sync onto
             // s is refused though the innermost queue is o.
             o.sync([&] { attempt([&s] { s.sync([] { ADD_FAILURE() << "block ran"; }); }); });
         });
     }},
    {"ThroughNestedSyncsAcrossQueues", "test.deadlock.serial",
     [](SerialQueue& s, SerialQueue& o, ConcurrentQueue& c, const auto& attempt) {
         s.sync([&] {
             // Three levels deep, with a concurrent queue in between; the refused target is the
             // outermost queue.
             o.sync([&] { c.sync([&] { attempt([&s] { s.sync([] { ADD_FAILURE() << "block ran"; }); }); }); });
         });
     }},
    {"SyncFromAPlainBlockOfAConcurrentQueue", "test.deadlock.concurrent",
     [](SerialQueue&, SerialQueue&, ConcurrentQueue& c, const auto& attempt) {
         // A concurrent queue refuses a sync from one of its own plain blocks too, so the logged
         // label is the concurrent queue's.
         c.async([&c, attempt] { attempt([&c] { c.sync([] { ADD_FAILURE() << "block ran"; }); }); });
     }},
    {"SyncBarrierFromABarrierOfAConcurrentQueue", "test.deadlock.concurrent",
     [](SerialQueue&, SerialQueue&, ConcurrentQueue& c, const auto& attempt) {
         // A syncBarrier from inside a barrier block of the same concurrent queue.
         c.asyncBarrier([&c, attempt] { attempt([&c] { c.syncBarrier([] { ADD_FAILURE() << "block ran"; }); }); });
     }},
    {"SyncBarrierFromInsideASyncOntoTheConcurrentQueue", "test.deadlock.concurrent",
     [](SerialQueue&, SerialQueue& o, ConcurrentQueue& c, const auto& attempt) {
         // The thread is inside c's sync, then o's; a syncBarrier back onto c is refused.
         c.sync([&] { o.sync([&] { attempt([&c] { c.syncBarrier([] { ADD_FAILURE() << "block ran"; }); }); }); });
     }},
};

INSTANTIATE_TEST_SUITE_P(Dispatch, SelfSync, ::testing::ValuesIn(deadlockCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace platform::dispatch
