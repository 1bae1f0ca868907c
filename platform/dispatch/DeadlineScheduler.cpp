/*
 * Holds pending timed actions in a map ordered by deadline, then by submission sequence, and
 * serves them from one detached thread that at() starts on demand. Each due action is removed
 * under the lock and run with the lock released, so at() and cancel() never wait on a running
 * action. After idleLifetime with nothing pending, the thread clears threadRunning_ and exits, and
 * the next at() starts a new one.
 */
#include "platform/dispatch/DeadlineScheduler.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/log/Log.h"
#include "platform/thread/Thread.h"

namespace platform::dispatch::detail {

namespace {
constexpr auto idleLifetime = std::chrono::seconds(5);
}

DeadlineScheduler& DeadlineScheduler::shared() {
    static DeadlineScheduler* scheduler = new DeadlineScheduler;  // never destroyed, like the pool
    return *scheduler;
}

DeadlineScheduler::Ticket DeadlineScheduler::at(Deadline when, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    // The sequence number breaks ties, so two actions with the same deadline get distinct keys and
    // run in submission order.
    Ticket ticket{when, nextSequence_++};
    auto [it, inserted] = pending_.emplace(ticket, std::move(action));
    (void)inserted;
    if (!threadRunning_) {
        try {
            platform::thread::start([this] { run(); }).detach();
            threadRunning_ = true;
        } catch (const std::system_error& e) {
            // threadRunning_ stays false, so the next at() tries again to start the thread.
            log::nslog(std::string("dispatch: could not start the timer thread: ") + e.what() +
                       "; deadlines wait for the next attempt");
        }
    } else if (it == pending_.begin()) {
        // Only an entry that became the earliest needs to wake the thread; a later one is reached
        // after the current wait ends.
        changed_.notify_one();
    }
    return ticket;
}

void DeadlineScheduler::cancel(const Ticket& ticket) {
    std::function<void()> dropped;  // its captures go after the lock is released
    std::lock_guard lock(mutex_);
    auto it = pending_.find(ticket);
    if (it == pending_.end()) return;
    dropped = std::move(it->second);
    pending_.erase(it);
}

void DeadlineScheduler::run() {
    pthread_setname_np(pthread_self(), "vx-dispatch-tm");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (pending_.empty()) {
            if (!changed_.wait_for(lock, idleLifetime, [this] { return !pending_.empty(); })) {
                threadRunning_ = false;
                return;
            }
        }
        auto first = pending_.begin();
        const Deadline due = first->first.first;  // a copy: the entry may be cancelled during the wait
        if (Clock::now() < due) {
            // Ends at the deadline or on a notify from at(); either way the loop re-reads the
            // earliest entry, which may have been cancelled or overtaken meanwhile.
            changed_.wait_until(lock, due);
            continue;
        }
        {
            std::function<void()> action = std::move(first->second);
            pending_.erase(first);
            lock.unlock();
            try {
                action();
            } catch (const std::exception& e) {
                log::nslog(std::string("dispatch: a timed action threw: ") + e.what());
            } catch (...) {
                log::nslog("dispatch: a timed action threw a non-standard exception");
            }
        }
        lock.lock();
    }
}

}  // namespace platform::dispatch::detail
