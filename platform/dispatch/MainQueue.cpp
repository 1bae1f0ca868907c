/*
 * Implements the main queue as one process-wide MainQueueState whose blocks are pulled by
 * whichever thread serves it. dispatchMain and serveMainQueueUntil block in serve(), while a run
 * loop of its own is signalled through the wake handler and pulls blocks with drain(). Each pull
 * takes the front block only when no other block is running, so blocks run one at a time and in
 * order. sync enqueues a wrapper and parks the caller until a serving thread has run it.
 */
#include "platform/dispatch/MainQueue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "platform/dispatch/QueueState.h"

namespace platform::dispatch {

namespace detail {
namespace {

// Served by whichever threads call dispatchMain() or serveMainQueueUntil(); `running_` keeps its blocks
// one at a time even when more than one thread serves.
class MainQueueState final : public QueueState {
public:
    MainQueueState() : QueueState("main-queue") {}

    void enqueue(Block block) override {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(block));
            // The handler is copied under the lock and called after the lock is released, so it
            // never runs with mutex_ held.
            wake = wake_;
        }
        changed_.notify_all();
        if (wake) wake();
    }

    void setWake(std::function<void()> wake) {
        bool waiting;
        {
            std::lock_guard lock(mutex_);
            wake_ = wake;
            waiting = !items_.empty();
        }
        if (wake && waiting) wake();
    }

    std::size_t drain() {
        std::size_t count;
        {
            std::lock_guard lock(mutex_);
            // Only blocks present at the start are counted. With 3 waiting, a block that enqueues
            // a fourth still stops the loop after three, and the fourth is left to its wake.
            count = items_.size();
        }
        std::size_t ran = 0;
        for (; ran < count; ++ran) {
            Block block;
            {
                std::unique_lock lock(mutex_);
                // Another thread serving at the same time keeps its block; the rest waits for the next wake.
                if (items_.empty() || running_) break;
                block = std::move(items_.front());
                items_.pop_front();
                running_ = true;
            }
            runAsync(block);
            // Destroys the block and its captures before running_ is cleared, outside the lock.
            block = nullptr;
            {
                std::lock_guard lock(mutex_);
                running_ = false;
            }
            changed_.notify_all();
        }
        return ran;
    }

    void sync(BlockRef block) override {
        refuseSyncFromItself();
        std::mutex doneMutex;
        std::condition_variable doneChanged;
        bool done = false;
        std::exception_ptr error;
        enqueue([&] {
            try {
                block();
            } catch (...) {
                // The exception is carried back and rethrown on the sync caller's thread instead
                // of being logged by runAsync.
                error = std::current_exception();
            }
            std::lock_guard lock(doneMutex);  // held while notifying: the caller may leave right after
            done = true;
            doneChanged.notify_one();
        });
        std::unique_lock lock(doneMutex);
        // The wrapper refers to this frame's locals, so the caller must not leave before done is
        // set.
        doneChanged.wait(lock, [&] { return done; });
        if (error) std::rethrow_exception(error);
    }

    std::size_t waitingCount() const override {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    bool serve(const std::function<bool()>* done, std::optional<Deadline> until) {
        for (;;) {
            if (done && (*done)()) return true;
            Block block;
            {
                std::unique_lock lock(mutex_);
                auto ready = [this] { return !items_.empty() && !running_; };
                if (!until) {
                    changed_.wait(lock, ready);
                } else if (!changed_.wait_until(lock, *until, ready)) {
                    lock.unlock();
                    return done && (*done)();
                }
                block = std::move(items_.front());
                items_.pop_front();
                running_ = true;
            }
            runAsync(block);
            block = nullptr;
            {
                std::lock_guard lock(mutex_);
                running_ = false;
            }
            changed_.notify_all();
        }
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> items_;
    bool running_ = false;
    std::function<void()> wake_;
};

const std::shared_ptr<MainQueueState>& mainState() {
    static const auto* state = new std::shared_ptr<MainQueueState>(std::make_shared<MainQueueState>());
    return *state;  // never destroyed: blocks may still arrive while statics are torn down
}

}  // namespace
}  // namespace detail

SerialQueue mainQueue() { return SerialQueue(detail::mainState()); }

void dispatchMain() {
    // serve() with no predicate and no deadline does not return; the loop only keeps the function
    // from falling off its end.
    for (;;) detail::mainState()->serve(nullptr, std::nullopt);
}

bool serveMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return detail::mainState()->serve(&done, deadlineAfter(timeout));
}

void setMainQueueWakeHandler(std::function<void()> wake) { detail::mainState()->setWake(std::move(wake)); }

std::size_t drainMainQueue() { return detail::mainState()->drain(); }

}  // namespace platform::dispatch
