/*
 * Tests the counting semaphore's wait and signal. One parameterized test runs a table of start
 * values and time-outs through wait. Single cases check that signals add up one for one, that a
 * signal from another thread ends a bounded wait, and that signal reports whether it woke anyone.
 * A last case checks that a negative start value is logged and counts as zero.
 */
#include "platform/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/log/Log.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

// One row per wait scenario: the semaphore's start value, the time-out given to wait, and whether
// wait must report an acquisition.
struct WaitCase {
    std::string name;
    long initial;
    Duration timeout;
    bool acquired;
};

// gtest prints a parameter through PrintTo; printing only the name keeps failure messages short.
void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class SemaphoreWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(SemaphoreWait, AcquiresWhatIsThereAndOtherwiseGivesUpAfterTheTimeout) {
    const WaitCase& c = GetParam();
    Semaphore semaphore(c.initial);
    auto started = Clock::now();
    EXPECT_EQ(semaphore.wait(c.timeout), c.acquired);
    auto waited = Clock::now() - started;
    // Timing is checked only where it is certain. A zero or negative time-out must return
    // promptly, and a finite wait that failed must have lasted at least its time-out; a finite
    // wait that acquired is not timed.
    if (c.timeout <= Duration::zero()) {
        EXPECT_LT(waited, 1s) << "a zero time-out never blocks";
    } else if (!c.acquired) {
        EXPECT_GE(waited, c.timeout) << "gave up early";
    }
}

const WaitCase waitCases[] = {
    {"ZeroTimeoutOnNothing", 0, 0ms, false},
    {"ZeroTimeoutOnAUnit", 1, 0ms, true},
    {"NegativeTimeoutOnNothing", 0, -5ms, false},
    {"FiniteTimeoutOnNothing", 0, 30ms, false},
    {"FiniteTimeoutOnUnits", 2, 30ms, true},
    {"NegativeInitialValueCountsAsNothing", -3, 0ms, false},
};

INSTANTIATE_TEST_SUITE_P(Dispatch, SemaphoreWait, ::testing::ValuesIn(waitCases),
                         [](const auto& info) { return info.param.name; });

TEST(Semaphore, EverySignalIsOneAcquisition) {
    Semaphore semaphore(0);
    for (int i = 0; i < 3; ++i) semaphore.signal();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(semaphore.wait(0ms)) << i;
    EXPECT_FALSE(semaphore.wait(0ms));
}

TEST(Semaphore, ASignalFromAnotherThreadEndsABoundedWait) {
    Semaphore semaphore(0);
    // The waiter signals this once its thread runs, so the main thread's signal follows the
    // thread's start; if it lands before wait begins, the count keeps it and the wait still
    // succeeds.
    Semaphore started(0);
    bool acquired = false;
    std::thread waiter([&] {
        started.signal();
        acquired = semaphore.wait(10s);
    });
    started.wait();
    semaphore.signal();
    waiter.join();
    EXPECT_TRUE(acquired);
}

TEST(Semaphore, SignalTellsWhetherItWokeAWaiter) {
    Semaphore semaphore(0);
    // No thread is waiting, so signal returns false, yet the unit is kept: the zero time-out wait
    // right after takes it.
    EXPECT_FALSE(semaphore.signal());
    EXPECT_TRUE(semaphore.wait(0ms));
}

TEST(Semaphore, ANegativeInitialValueIsLogged) {
    log::Capture capture;
    Semaphore semaphore(-2);
    EXPECT_TRUE(capture.waitForSystemLine("dispatch: semaphore made with negative value -2; it starts at 0"));
    EXPECT_FALSE(semaphore.wait(Duration::zero()));
}

}  // namespace
}  // namespace platform::dispatch
