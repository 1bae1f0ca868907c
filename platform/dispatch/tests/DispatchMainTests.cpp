// dispatchMain() never returns, so the thread that runs it serves the main queue for the rest of this
// process; these cases live in a binary of their own.
#include "platform/dispatch/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/TimerSource.h"
#include "platform/testing/Flag.h"
#include "platform/testing/Trace.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;
using namespace platform::testing;

TEST(DispatchMain, ServesTheMainQueueOnItsThreadBlocksSubmittedBeforeItFirst) {
    Trace events;
    Flag beforeRan;
    Flag afterRan;
    std::atomic<bool> onServingThread{true};
    std::thread::id servingThread;
    mainQueue().async([&] {
        servingThread = std::this_thread::get_id();
        events.add("before");
        beforeRan.set();
    });

    std::thread server([] { dispatchMain(); });
    std::thread::id serverId = server.get_id();
    server.detach();
    ASSERT_TRUE(beforeRan.waitFor());

    mainQueue().async([&] {
        if (std::this_thread::get_id() != servingThread) onServingThread = false;
        events.add("after");
        afterRan.set();
    });
    ASSERT_TRUE(afterRan.waitFor());
    EXPECT_EQ(servingThread, serverId);
    EXPECT_TRUE(onServingThread);
    EXPECT_EQ(events.all(), (std::vector<std::string>{"before", "after"}));

    // The daemon scheduler's shape: a repeating timer on the main queue.
    TimerSource timer(mainQueue());
    std::atomic<int> deliveries{0};
    Flag twice;
    std::atomic<bool> timerOnServingThread{true};
    timer.setEventHandler([&] {
        if (std::this_thread::get_id() != serverId) timerOnServingThread = false;
        if (++deliveries == 2) twice.set();
    });
    timer.schedule(Clock::now(), 2ms);
    timer.resume();
    ASSERT_TRUE(twice.waitFor());
    timer.cancel();
    EXPECT_TRUE(timerOnServingThread);
    // Any delivery still queued must be done before the captures above go.
    EXPECT_EQ(mainQueue().sync([] { return 1; }), 1);
}

}  // namespace
}  // namespace platform::dispatch
