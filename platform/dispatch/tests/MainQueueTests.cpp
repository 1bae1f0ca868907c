/*
 * Tests the main queue served by hand from the test thread through serveMainQueueUntil and
 * drainMainQueue, not dispatchMain. The cases check that blocks queued before anyone serves wait
 * and then run in order on the serving thread, that sync from another thread runs there and passes
 * exceptions back, that sync from one of its own blocks throws DeadlockError and logs, that
 * serving stops at its timeout, and that a wake handler is called per block while each drain runs
 * only what was already waiting.
 */
#include "platform/dispatch/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/log/Log.h"
#include "platform/testing/Trace.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;
using namespace platform::testing;

TEST(MainQueue, BlocksSubmittedBeforeServingWaitAndThenRunInOrderOnTheServingThread) {
    SerialQueue main = mainQueue();
    Trace events;
    bool done = false;
    std::atomic<bool> allOnThisThread{true};
    auto here = std::this_thread::get_id();
    for (int i = 0; i < 5; ++i)
        main.async([&, i] {
            if (std::this_thread::get_id() != here || !mainQueue().isCurrent()) allOnThisThread = false;
            events.add(std::to_string(i));
        });
    main.async([&] { done = true; });
    // Six is the five numbered blocks plus the one that sets done.
    EXPECT_EQ(main.waitingCount(), 6u);  // nobody serves yet
    // done needs no atomic: the block that sets it runs on this same thread.
    ASSERT_TRUE(serveMainQueueUntil([&] { return done; }));
    EXPECT_EQ(events.all(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_TRUE(allOnThisThread);
}

TEST(MainQueue, SyncFromAnotherThreadRunsOnTheServingThread) {
    bool done = false;
    std::thread::id ranOn;
    int result = 0;
    bool threwThrough = false;
    std::thread other([&] {
        result = mainQueue().sync([&] {
            ranOn = std::this_thread::get_id();
            return 9;
        });
        try {
            mainQueue().sync([] { throw std::runtime_error("main failed"); });
        } catch (const std::runtime_error&) {
            threwThrough = true;
        }
        mainQueue().async([&] { done = true; });
    });
    // The other thread's syncs block until this thread serves them.
    ASSERT_TRUE(serveMainQueueUntil([&] { return done; }));
    other.join();
    EXPECT_EQ(result, 9);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(threwThrough);
}

TEST(MainQueue, SyncOntoItFromOneOfItsBlocksThrowsDeadlockError) {
    log::Capture capture;
    bool done = false;
    bool threw = false;
    mainQueue().async([&] {
        try {
            mainQueue().sync([] { ADD_FAILURE() << "block ran"; });
        } catch (const DeadlockError&) {
            threw = true;
        }
        done = true;
    });
    ASSERT_TRUE(serveMainQueueUntil([&] { return done; }));
    EXPECT_TRUE(threw);
    // The log line names the queue by its label, "main-queue".
    EXPECT_TRUE(capture.waitForSystemLine(
        "dispatch: sync onto queue \"main-queue\" from a thread already running that queue would deadlock; "
        "the block was not run"));
}

TEST(MainQueue, ServingGivesUpAtItsTimeout) {
    auto started = Clock::now();
    // Returns false and does not give up before the full 20 ms.
    EXPECT_FALSE(serveMainQueueUntil([] { return false; }, 20ms));
    EXPECT_GE(Clock::now() - started, 20ms);
}

TEST(MainQueue, ARunLoopOfItsOwnIsWokenForEachBlockAndDrainsOnlyWhatWaited) {
    std::atomic<int> wakes{0};
    setMainQueueWakeHandler([&] { ++wakes; });
    std::vector<int> ran;
    mainQueue().async([&] {
        ran.push_back(1);
        mainQueue().async([&] { ran.push_back(3); });  // waits for the next drain
    });
    mainQueue().async([&] { ran.push_back(2); });
    // Each async made one wake call.
    EXPECT_EQ(wakes.load(), 2);
    // Block 3, queued during this drain, is left for the next one; its async made the third wake.
    EXPECT_EQ(drainMainQueue(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(wakes.load(), 3);
    EXPECT_EQ(drainMainQueue(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    // A sync from another thread is served by the drain on this one.
    std::thread::id servedOn;
    std::thread other([&] { mainQueue().sync([&] { servedOn = std::this_thread::get_id(); }); });
    while (drainMainQueue() == 0) std::this_thread::yield();
    other.join();
    EXPECT_TRUE(servedOn == std::this_thread::get_id());
    setMainQueueWakeHandler(nullptr);
    // Set while blocks wait: woken at once.
    mainQueue().async([] {});
    setMainQueueWakeHandler([&] { ++wakes; });
    // Three from the blocks above, one for the sync from the other thread, and one made at once by
    // setting the handler while a block waits.
    EXPECT_EQ(wakes.load(), 5);
    setMainQueueWakeHandler(nullptr);
    EXPECT_EQ(drainMainQueue(), 1u);
}

}  // namespace
}  // namespace platform::dispatch
