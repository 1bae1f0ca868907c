/*
 * Tests delayed submission and the worker pool through public queue handles, waiting on Flag and
 * Rendezvous helpers with time limits rather than sleeping.
 */
#include "platform/dispatch/Queue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/TestWaiting.h"
#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {
namespace {

using namespace testing;

TEST(AsyncAfter, NeverRunsEarlyAndRunsInDeadlineOrder) {
    SerialQueue queue("test.after");
    // Submitted out of order on a serial queue, these must run sorted by deadline, 0, 5, 20, 30,
    // 40 ms, as expected below.
    const Duration delays[] = {40ms, 0ms, 20ms, 5ms, 30ms};
    std::mutex mutex;
    std::vector<Duration> ranInOrder;
    Flag allRan;
    auto submitted = Clock::now();
    for (Duration delay : delays)
        queue.asyncAfter(delay, [&, delay] {
            auto late = Clock::now() - submitted;
            EXPECT_GE(late, delay) << "ran early";
            bool last;
            {
                std::lock_guard lock(mutex);
                ranInOrder.push_back(delay);
                last = ranInOrder.size() == std::size(delays);
            }
            if (last) allRan.set();  // the last touch of the test's locals
        });
    ASSERT_TRUE(allRan.waitFor());
    EXPECT_EQ(ranInOrder, (std::vector<Duration>{0ms, 5ms, 20ms, 30ms, 40ms}));
}

TEST(AsyncAfter, AHugeDelayNeitherOverflowsNorRuns) {
    SerialQueue queue("test.after.huge");
    bool ran = false;
    // Duration::max() saturates to Deadline::max(), a deadline that never comes.
    queue.asyncAfter(Duration::max(), [&] { ran = true; });
    EXPECT_EQ(deadlineAfter(Duration::max()), Deadline::max());
    Flag later;
    queue.asyncAfter(1ms, [&] { later.set(); });
    ASSERT_TRUE(later.waitFor());
    // Reading ran through a sync on the same serial queue orders the read after every block
    // already queued there.
    EXPECT_FALSE(queue.sync([&] { return ran; }));
}

TEST(WorkerPool, BlocksThatWaitForLongDoNotStarveOtherQueues) {
    // One serial queue per client connection, each with a block that waits: all must run at once.
    constexpr int queues = 48;
    // Each of the 48 blocks waits at the rendezvous until all 48 have arrived, so they pass only
    // if the pool runs them all at the same time.
    Rendezvous together(queues);
    std::atomic<int> met{0};
    std::atomic<int> finished{0};
    Flag done;
    std::vector<SerialQueue> connections;
    for (int i = 0; i < queues; ++i) connections.emplace_back("test.connection." + std::to_string(i));
    for (auto& q : connections)
        q.async([&] {
            if (together.arriveAndWait(30s)) ++met;
            if (++finished == queues) done.set();
        });
    ASSERT_TRUE(done.waitFor(60s));
    EXPECT_EQ(met, queues);
}

TEST(WorkerPool, IdleWorkersExitAndNewWorkComesBackToLife) {
    auto& pool = detail::WorkerPool::shared();
    // A short idle timeout lets the pool shed its workers within the test; it is set back to 5 s
    // at the end.
    pool.setIdleTimeout(50ms);
    ConcurrentQueue queue("test.pool.idle");
    Rendezvous together(4);
    Flag done;
    std::atomic<int> finished{0};
    // The rendezvous keeps four blocks running together, so the pool has started several workers
    // before they go idle.
    for (int i = 0; i < 4; ++i)
        queue.async([&] {
            together.arriveAndWait();
            if (++finished == 4) done.set();
        });
    ASSERT_TRUE(done.waitFor());
    EXPECT_TRUE(eventually([&] { return pool.workerCount() == 0; }));  // nothing signals a thread's exit

    Flag ranAgain;
    queue.async([&] { ranAgain.set(); });
    EXPECT_TRUE(ranAgain.waitFor());
    pool.setIdleTimeout(5s);
}

}  // namespace
}  // namespace platform::dispatch
