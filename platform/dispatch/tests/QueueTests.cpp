#include "platform/dispatch/Queue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/WorkerPool.h"
#include "platform/testing/Flag.h"
#include "platform/testing/Rendezvous.h"
#include "platform/testing/WaitUntil.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;
using namespace platform::testing;

TEST(AsyncAfter, NeverRunsEarlyAndRunsInDeadlineOrder) {
    SerialQueue queue("test.after");
    struct Call {
        Duration delay;
        // Each deadline is taken during its call, somewhere between these two.
        Clock::time_point before, after;
    };
    Call calls[] = {{40ms, {}, {}}, {0ms, {}, {}}, {20ms, {}, {}}, {5ms, {}, {}}, {30ms, {}, {}}};
    std::mutex mutex;
    std::vector<std::size_t> ranInOrder;
    Flag allRan;
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        calls[i].before = Clock::now();
        queue.asyncAfter(calls[i].delay, [&, i, before = calls[i].before, delay = calls[i].delay] {
            EXPECT_GE(Clock::now() - before, delay) << "ran early";
            bool last;
            {
                std::lock_guard lock(mutex);
                ranInOrder.push_back(i);
                last = ranInOrder.size() == std::size(calls);
            }
            if (last) allRan.set();  // the last touch of the test's locals
        });
        calls[i].after = Clock::now();
    }
    ASSERT_TRUE(allRan.waitFor());

    // A block whose deadline surely came first waited while the other's deadline came, so it ran first. A
    // thread held up between two calls may let an earlier call's deadline pass before the next call is made:
    // that pair then has no order to keep.
    std::vector<std::size_t> position(std::size(calls));
    for (std::size_t p = 0; p < ranInOrder.size(); ++p) position[ranInOrder[p]] = p;
    for (std::size_t a = 0; a < std::size(calls); ++a)
        for (std::size_t b = 0; b < std::size(calls); ++b) {
            if (calls[a].after + calls[a].delay < calls[b].before + calls[b].delay) {
                EXPECT_LT(position[a], position[b]) << "a delay of " << calls[a].delay.count()
                                                    << " ns ran after one of " << calls[b].delay.count() << " ns";
            }
        }
}

TEST(AsyncAfter, AHugeDelayNeitherOverflowsNorRuns) {
    SerialQueue queue("test.after.huge");
    bool ran = false;
    queue.asyncAfter(Duration::max(), [&] { ran = true; });
    EXPECT_EQ(deadlineAfter(Duration::max()), Deadline::max());
    Flag later;
    queue.asyncAfter(1ms, [&] { later.set(); });
    ASSERT_TRUE(later.waitFor());
    EXPECT_FALSE(queue.sync([&] { return ran; }));
}

TEST(WorkerPool, BlocksThatWaitForLongDoNotStarveOtherQueues) {
    // One serial queue per client connection, each with a block that waits: all must run at once.
    constexpr int queues = 48;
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
    pool.setIdleTimeout(50ms);
    ConcurrentQueue queue("test.pool.idle");
    Rendezvous together(4);
    Flag done;
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i)
        queue.async([&] {
            together.arriveAndWait();
            if (++finished == 4) done.set();
        });
    ASSERT_TRUE(done.waitFor());
    EXPECT_TRUE(waitUntil([&] { return pool.workerCount() == 0; }, 10s));  // nothing signals a thread's exit

    Flag ranAgain;
    queue.async([&] { ranAgain.set(); });
    EXPECT_TRUE(ranAgain.waitFor());
    pool.setIdleTimeout(5s);
}

}  // namespace
}  // namespace platform::dispatch
