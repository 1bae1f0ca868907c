/*
 * Implements the timer source by keeping all of its state in a shared TimerState behind one mutex;
 * the public TimerSource methods only forward to it, and the destructor and move-assignment cancel
 * it. A firing is armed on the shared DeadlineScheduler only once both schedule and resume have
 * run. Each firing queues at most one pending delivery on the timer's queue, then computes the
 * next deadline and arms again. Armed callbacks and queued deliveries each hold a shared_ptr to
 * the state, so it outlives the TimerSource until they finish. A generation counter, bumped on
 * every disarm, lets a callback that raced a reschedule or cancel see that it is stale.
 */
#include "platform/dispatch/TimerSource.h"

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/dispatch/DeadlineScheduler.h"
#include "platform/dispatch/QueueState.h"
#include "platform/log/Log.h"

namespace platform::dispatch {

namespace detail {

// One firing at a time waits on the deadline thread; each firing either queues a delivery on the timer's
// queue or, when one is queued and has not started, merges into it.
class TimerState : public std::enable_shared_from_this<TimerState> {
public:
    explicit TimerState(std::shared_ptr<QueueState> queue) : queue_(std::move(queue)) {}

    // The old schedule is disarmed before the new one is stored, so no firing of it can still
    // deliver; the new one arms here only if resume already ran, otherwise resume arms it.
    void schedule(Deadline start, Duration interval) {
        if (interval <= Duration::zero()) {
            log::nslog("dispatch: timer on queue \"" + queue_->label() + "\" given an interval of " +
                       std::to_string(interval.count()) + " ns; the schedule was not changed");
            return;
        }
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        disarmLocked();
        next_ = start;
        interval_ = interval;
        scheduled_ = true;
        armLocked();
    }

    // The swap leaves the old handler in the parameter, which is destroyed at return, after the
    // unlock.
    void setHandler(Block handler) {
        std::unique_lock lock(mutex_);
        if (cancelled_) return;
        std::swap(handler_, handler);
        lock.unlock();  // the old handler's captures go without the lock
    }

    // A second resume must not arm a second firing alongside the first, so it only logs.
    void resume() {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        if (resumed_) {
            log::nslog("dispatch: timer on queue \"" + queue_->label() + "\" resumed while running; ignored");
            return;
        }
        resumed_ = true;
        armLocked();
    }

    void cancel() {
        // Declared before the lock_guard, so it is destroyed after the lock is released and the
        // handler's captures go unlocked.
        Block dropped;
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        disarmLocked();
        std::swap(dropped, handler_);  // breaks cycles through the handler's captures
    }

    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    // Saturates instead of overflowing: from = max - 10 ns, interval 4 ns, times 3 gives 10 / 3 =
    // 3, and 4 > 3 returns Deadline::max(). Callers pass times of at least 1.
    static Deadline advance(Deadline from, Duration interval, std::int64_t times) {
        if (interval.count() > (Deadline::max() - from).count() / times) return Deadline::max();
        return from + interval * times;
    }

    // Needs the lock held; the captured generation ties this firing to the current schedule.
    void armLocked() {
        if (!resumed_ || !scheduled_ || cancelled_) return;
        armed_ = DeadlineScheduler::shared().at(
            next_, [self = shared_from_this(), generation = generation_] { self->fire(generation); });
    }

    void disarmLocked() {
        ++generation_;  // a firing already taken off the deadline thread sees it is stale
        if (armed_) DeadlineScheduler::shared().cancel(*armed_);
        armed_.reset();
    }

    // Runs on the deadline thread.
    void fire(std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        if (cancelled_ || generation != generation_) return;
        armed_.reset();
        if (!deliveryPending_) {
            deliveryPending_ = true;
            queue_->enqueue([self = shared_from_this()] { self->deliver(); });
        }
        // A one-shot timer stays silent after this firing until a new schedule call.
        if (interval_ == TimerSource::once) {
            scheduled_ = false;
            return;
        }
        // Firings missed while this thread was late merge into the delivery above.
        Deadline now = Clock::now();
        // Skips every missed period in one step: next_ = 100 ms, interval 10 ms, now = 135 ms
        // gives 35 / 10 + 1 = 4 steps, so next_ becomes 140 ms; a callback that ran early takes
        // one step.
        std::int64_t steps = now < next_ ? 1 : (now - next_) / interval_ + 1;
        next_ = advance(next_, interval_, steps);
        // A deadline that saturated is never armed, so the timer stops until rescheduled.
        if (next_ == Deadline::max()) return;
        armLocked();
    }

    // The handler is copied under the lock and run without it, so it can call setHandler or cancel
    // on this same timer without deadlocking on mutex_.
    void deliver() {
        Block handler;
        {
            std::lock_guard lock(mutex_);
            deliveryPending_ = false;  // from here on a firing needs a delivery of its own
            if (cancelled_) return;
            handler = handler_;
        }
        if (handler) handler();
    }

    mutable std::mutex mutex_;
    const std::shared_ptr<QueueState> queue_;
    Block handler_;
    bool scheduled_ = false;
    bool resumed_ = false;
    bool cancelled_ = false;
    bool deliveryPending_ = false;
    Deadline next_{};
    Duration interval_{TimerSource::once};
    std::uint64_t generation_ = 0;
    std::optional<DeadlineScheduler::Ticket> armed_;
};

}  // namespace detail

// The timer shares the queue's state, so deliveries can still be enqueued after the Queue handle
// is gone.
TimerSource::TimerSource(const Queue& queue) : state_(std::make_shared<detail::TimerState>(queue.state_)) {}

// state_ is null only in a moved-from object.
TimerSource::~TimerSource() {
    if (state_) state_->cancel();
}

TimerSource::TimerSource(TimerSource&& other) noexcept = default;

// The timer held before is cancelled, since once replaced nothing could reach it to stop it.
TimerSource& TimerSource::operator=(TimerSource&& other) noexcept {
    if (this != &other) {
        if (state_) state_->cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void TimerSource::schedule(Deadline start, Duration interval, Duration /*leeway*/) {
    if (state_) state_->schedule(start, interval);
}

void TimerSource::setEventHandler(Block handler) {
    if (state_) state_->setHandler(std::move(handler));
}

void TimerSource::resume() {
    if (state_) state_->resume();
}

void TimerSource::cancel() {
    if (state_) state_->cancel();
}

// A moved-from timer reports itself cancelled.
bool TimerSource::isCancelled() const { return !state_ || state_->cancelled(); }

}  // namespace platform::dispatch
