// Internal: one shared thread that waits for deadlines (asyncAfter, timer firings) so that no queue and
// no worker waits for time. The thread starts with the first deadline and exits when none has been
// pending for a while. Each action runs on that thread and must be short: it only hands work to a queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch::detail {

class DeadlineScheduler {
public:
    using Ticket = std::pair<Deadline, std::uint64_t>;

    static DeadlineScheduler& shared();

    // Runs `action` once `when` has passed, never earlier.
    Ticket at(Deadline when, std::function<void()> action);
    // Drops a pending action; no effect once it has started.
    void cancel(const Ticket& ticket);

private:
    DeadlineScheduler() = default;
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Ticket, std::function<void()>> pending_;
    std::uint64_t nextSequence_ = 0;
    bool threadRunning_ = false;
};

}  // namespace platform::dispatch::detail
