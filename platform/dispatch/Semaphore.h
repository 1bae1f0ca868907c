// A counting semaphore: stands in for dispatch_semaphore_t (dispatch_semaphore_create, _signal, _wait),
// which a macOS build would use directly.
//
// Threading contract: safe from any thread at once; wait blocks the calling thread (a pool worker too, and
// the pool grows to cover it). Unlike libdispatch, destroying a semaphore whose value is below its initial
// value is no crash, and a negative initial value is logged and taken as zero.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

class Semaphore {
public:
    explicit Semaphore(long value = 0);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Returns whether a waiting thread was woken.
    bool signal();
    void wait();
    // Returns whether it was acquired; a zero (or negative) time-out never blocks.
    bool wait(Duration timeout);
    bool wait(Deadline deadline);

private:
    std::mutex mutex_;
    std::condition_variable available_;
    long value_;
    long waiters_ = 0;
};

}  // namespace platform::dispatch
