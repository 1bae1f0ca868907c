// Test helpers that wait for events with a time-out, so that a fault shows as a failed check rather than
// a hung test. Built on the standard library only, not on the layer they test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::dispatch::testing {

using namespace std::chrono_literals;

// A one-way event.
class Flag {
public:
    void set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    bool waitFor(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// Each of `parties` threads arrives and waits for all; a party that arrives at all returns true only if
// the others arrived while it waited, which proves they ran at the same time.
class Rendezvous {
public:
    explicit Rendezvous(int parties) : missing_(parties) {}
    bool arriveAndWait(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        if (--missing_ <= 0) changed_.notify_all();
        return changed_.wait_for(lock, timeout, [this] { return missing_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int missing_;
};

// An ordered record of what happened, written from any thread.
class Events {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Position of the event, or -1.
    long indexOf(const std::string& event) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < events_.size(); ++i)
            if (events_[i] == event) return static_cast<long>(i);
        return -1;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Polls `condition` until it holds or the time-out passes; only for states that signal no event.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace platform::dispatch::testing
