/*
 * Implements a counting semaphore with a mutex, a condition variable and a count of waiting
 * threads, which lets signal() report whether anyone was waiting.
 */
#include "platform/dispatch/Semaphore.h"

#include <string>

#include "platform/log/Log.h"

namespace platform::dispatch {

namespace {
long checkedInitialValue(long value) {
    if (value >= 0) return value;
    log::nslog("dispatch: semaphore made with negative value " + std::to_string(value) + "; it starts at 0");
    return 0;
}
}  // namespace

Semaphore::Semaphore(long value) : value_(checkedInitialValue(value)) {}

bool Semaphore::signal() {
    bool wakes;
    {
        std::lock_guard lock(mutex_);
        ++value_;
        wakes = waiters_ > 0;
    }
    if (wakes) available_.notify_one();
    // True only when some thread was waiting at the moment of the signal.
    return wakes;
}

void Semaphore::wait() {
    std::unique_lock lock(mutex_);
    ++waiters_;
    available_.wait(lock, [this] { return value_ > 0; });
    --waiters_;
    --value_;
}

bool Semaphore::wait(Duration timeout) {
    // A zero or negative timeout polls: it takes a unit if one is there, without waiting.
    if (timeout <= Duration::zero()) {
        std::lock_guard lock(mutex_);
        if (value_ == 0) return false;
        --value_;
        return true;
    }
    return wait(deadlineAfter(timeout));
}

bool Semaphore::wait(Deadline deadline) {
    std::unique_lock lock(mutex_);
    ++waiters_;
    // The predicate is checked again after each wake, so a signal taken by another waiter sends
    // this one back to sleep.
    bool acquired = available_.wait_until(lock, deadline, [this] { return value_ > 0; });
    --waiters_;
    if (acquired) --value_;
    return acquired;
}

}  // namespace platform::dispatch
