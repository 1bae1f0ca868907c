// Test support: proof that threads ran at the same time. Each of `parties` threads arrives and waits for
// all; a party returns true only if the others arrived while it waited. Built on the standard library only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::testing {

class Rendezvous {
public:
    explicit Rendezvous(int parties) : missing_(parties) {}
    bool arriveAndWait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        if (--missing_ <= 0) changed_.notify_all();
        return changed_.wait_for(lock, timeout, [this] { return missing_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int missing_;
};

}  // namespace platform::testing
