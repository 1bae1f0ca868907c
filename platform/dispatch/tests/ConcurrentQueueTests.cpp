/*
 * Tests concurrent queues and the global queues. Overlap is proven with Rendezvous: each block
 * counts how often arriveAndWait reports that every party met, which needs all of them running at
 * once. Ordering is proven with a Trace whose indexes are compared. The cases cover plain blocks
 * overlapping, barriers submitted async or sync waiting for earlier blocks and holding back later
 * ones, sync running on the caller's thread, readers never seeing a half-written barrier update,
 * queued work surviving its last handle, and global queues treating barriers as plain blocks and
 * allowing sync from their own blocks.
 */
#include "platform/dispatch/ConcurrentQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/GlobalQueue.h"
#include "platform/testing/Flag.h"
#include "platform/testing/Rendezvous.h"
#include "platform/testing/Trace.h"
#include "platform/testing/WaitUntil.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;
using namespace platform::testing;

// All six blocks must run at once, so each needs a worker of its own; if fewer overlapped, metAll
// would stay below six.
TEST(ConcurrentQueue, PlainBlocksRunAtTheSameTime) {
    ConcurrentQueue queue("test.concurrent");
    constexpr int blocks = 6;
    Rendezvous together(blocks);
    std::atomic<int> metAll{0};
    Flag done;
    std::atomic<int> finished{0};
    for (int i = 0; i < blocks; ++i)
        queue.async([&] {
            if (together.arriveAndWait()) ++metAll;
            if (++finished == blocks) done.set();
        });
    ASSERT_TRUE(done.waitFor(std::chrono::seconds(30)));
    EXPECT_EQ(metAll, blocks);
}

// How a barrier is submitted: async, or sync from a thread of its own (joined by the test).
enum class BarrierKind { async, sync };

// Lets gtest print the parameter by name in failure messages.
void PrintTo(BarrierKind kind, std::ostream* out) { *out << (kind == BarrierKind::async ? "async" : "sync"); }

class Barrier : public ::testing::TestWithParam<BarrierKind> {};

TEST_P(Barrier, WaitsForEveryEarlierBlockAndHoldsBackEveryLaterOne) {
    ConcurrentQueue queue("test.barrier");
    Trace events;
    Flag releaseBefore;
    Rendezvous before(3);
    Rendezvous after(3);
    std::atomic<int> overlapBefore{0};
    std::atomic<int> overlapAfter{0};
    Flag afterDone;
    std::atomic<int> afterFinished{0};

    // The three earlier blocks meet each other, then hold at releaseBefore so the barrier cannot
    // start yet.
    for (int i = 0; i < 3; ++i)
        queue.async([&, i] {
            if (before.arriveAndWait()) ++overlapBefore;
            releaseBefore.waitFor();
            events.add("before end " + std::to_string(i));
        });
    auto barrier = [&] {
        events.add("barrier start");
        events.add("barrier end");
    };
    std::thread syncCaller;
    if (GetParam() == BarrierKind::async)
        queue.asyncBarrier(barrier);
    else
        syncCaller = std::thread([&] { queue.syncBarrier(barrier); });
    // Waiting until the barrier is queued makes sure the later blocks are submitted behind it,
    // also when a thread of its own submits it.
    ASSERT_TRUE(waitUntil([&] { return queue.waitingCount() == 1; }, 10s));  // the barrier, held back
    for (int i = 0; i < 3; ++i)
        queue.async([&, i] {
            events.add("after start " + std::to_string(i));
            if (after.arriveAndWait()) ++overlapAfter;
            if (++afterFinished == 3) afterDone.set();
        });
    // Released only after the later blocks are queued, so they must wait for the barrier.
    releaseBefore.set();
    ASSERT_TRUE(afterDone.waitFor(std::chrono::seconds(30)));
    if (syncCaller.joinable()) syncCaller.join();

    EXPECT_EQ(overlapBefore, 3);
    // The later blocks also overlap each other: after the barrier ends they run concurrently
    // again.
    EXPECT_EQ(overlapAfter, 3);
    long start = events.indexOf("barrier start");
    long end = events.indexOf("barrier end");
    // indexOf is negative for a missing event, so this guards the comparisons below.
    ASSERT_GE(start, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(events.indexOf("before end " + std::to_string(i)), start);
        EXPECT_GT(events.indexOf("after start " + std::to_string(i)), end);
    }
}

INSTANTIATE_TEST_SUITE_P(Dispatch, Barrier, ::testing::Values(BarrierKind::async, BarrierKind::sync),
                         [](const auto& info) { return info.param == BarrierKind::async ? "Async" : "Sync"; });

TEST(ConcurrentQueue, SyncAndSyncBarrierRunOnTheCallingThread) {
    ConcurrentQueue queue("test.concurrent.sync");
    auto here = std::this_thread::get_id();
    EXPECT_EQ(queue.sync([] { return std::this_thread::get_id(); }), here);
    EXPECT_EQ(queue.syncBarrier([] { return std::this_thread::get_id(); }), here);
}

// Each barrier writes the pair in two steps with a yield between; a reader that saw the halves
// differ would have overlapped a barrier.
TEST(ConcurrentQueue, ReadersUnderSyncNeverSeeABarrierWriteHalfDone) {
    // The client registry's pattern: a dictionary read with sync and written with barriers, no lock.
    ConcurrentQueue queue("test.registry");
    std::pair<int, int> entry{0, 0};
    std::atomic<bool> torn{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto [a, b] = queue.sync([&] { return entry; });
                if (a != b) torn = true;
            }
        });
    for (int i = 1; i <= 2000; ++i)
        queue.asyncBarrier([&entry, i] {
            entry.first = i;
            std::this_thread::yield();
            entry.second = i;
        });
    for (auto& t : readers) t.join();
    // Barriers run one after another in submission order, so the last one leaves 2000 in both
    // halves.
    EXPECT_EQ(queue.syncBarrier([&] { return entry; }), std::make_pair(2000, 2000));
    EXPECT_FALSE(torn);
}

// 51 is the 50 plain blocks plus the trailing barrier; the first barrier holds them all until
// release, which comes after the handle is destroyed.
TEST(ConcurrentQueue, QueuedBlocksStillRunAfterTheLastHandleIsGone) {
    Flag release;
    Flag allRan;
    std::atomic<int> ran{0};
    {
        ConcurrentQueue queue("test.concurrent.dropped");
        queue.asyncBarrier([&] { release.waitFor(); });
        for (int i = 0; i < 50; ++i)
            queue.async([&] {
                if (++ran == 51) allRan.set();
            });
        queue.asyncBarrier([&] {
            if (++ran == 51) allRan.set();
        });
    }
    release.set();
    EXPECT_TRUE(allRan.waitFor());
}

TEST(GlobalQueue, IsOneConcurrentQueueWhoseBarriersArePlainBlocks) {
    ConcurrentQueue utility = globalQueue(QualityOfService::utility);
    // Two calls with the same quality of service compare equal, so they name one queue.
    EXPECT_EQ(utility, globalQueue(QualityOfService::utility));
    EXPECT_EQ(utility.label(), "global.utility");

    // A barrier that waited for the plain block (or held it back) would never meet it.
    Rendezvous together(2);
    std::atomic<int> met{0};
    Flag done;
    std::atomic<int> finished{0};
    auto block = [&] {
        if (together.arriveAndWait()) ++met;
        if (++finished == 2) done.set();
    };
    utility.async(block);
    utility.asyncBarrier(block);
    ASSERT_TRUE(done.waitFor(std::chrono::seconds(30)));
    EXPECT_EQ(met, 2);
}

// On a global queue the sync inside its own block runs instead of throwing DeadlockError.
TEST(GlobalQueue, SyncFromOneOfItsOwnBlocksRuns) {
    ConcurrentQueue utility = globalQueue(QualityOfService::utility);
    Flag done;
    int result = 0;
    utility.async([&] {
        result = utility.sync([] { return 5; });
        done.set();
    });
    ASSERT_TRUE(done.waitFor());
    EXPECT_EQ(result, 5);
}

}  // namespace
}  // namespace platform::dispatch
