// Test support: an ordered record of events from any thread that a test can count and wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::testing {

class Trace {
public:
    static constexpr std::chrono::milliseconds kWait = std::chrono::seconds(20);

    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    long count(const std::string& event) const {
        std::lock_guard lock(mutex_);
        return countLocked([&](const std::string& e) { return e == event; });
    }
    long countStarting(const std::string& start) const {
        std::lock_guard lock(mutex_);
        return countLocked([&](const std::string& e) { return e.rfind(start, 0) == 0; });
    }
    // The position of the first such event, or -1.
    long indexOf(const std::string& event) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < events_.size(); ++i)
            if (events_[i] == event) return static_cast<long>(i);
        return -1;
    }
    // Waits until the event has happened `times` times.
    bool waitFor(const std::string& event, long times = 1,
                 std::chrono::milliseconds timeout = kWait) const {
        return waitUntilCount([&](const std::string& e) { return e == event; }, times, timeout);
    }
    bool waitForStarting(const std::string& start, long times = 1,
                         std::chrono::milliseconds timeout = kWait) const {
        return waitUntilCount([&](const std::string& e) { return e.rfind(start, 0) == 0; }, times, timeout);
    }
    // Waits until the events as a whole satisfy the predicate.
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& holds,
                   std::chrono::milliseconds timeout = kWait) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return holds(events_); });
    }
    // Waits until `times` events satisfy the predicate.
    bool waitUntilCount(const std::function<bool(const std::string&)>& matches, long times,
                        std::chrono::milliseconds timeout = kWait) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return countLocked(matches) >= times; });
    }

private:
    long countLocked(const std::function<bool(const std::string&)>& matches) const {
        long n = 0;
        for (const std::string& e : events_) n += matches(e);
        return n;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

}  // namespace platform::testing
