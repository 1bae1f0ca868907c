// Test support: a one-way event that one thread sets and others wait on with a time-out, so that a fault
// shows as a failed check rather than a hung test. Built on the standard library only, so that it can test
// the dispatch layer too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::testing {

class Flag {
public:
    void set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    bool waitFor(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace platform::testing
