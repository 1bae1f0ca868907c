/*
 * Implements the Queue handle by forwarding each call to its shared QueueState, and routes delayed
 * submission through the shared DeadlineScheduler.
 */
#include "platform/dispatch/Queue.h"

#include "platform/dispatch/DeadlineScheduler.h"
#include "platform/dispatch/QueueState.h"

namespace platform::dispatch {

Deadline deadlineAfter(Duration delay) {
    Deadline now = Clock::now();
    if (delay <= Duration::zero()) return now;
    // Checks the headroom before adding, so Duration::max() from now gives Deadline::max() instead
    // of overflowing the time_point.
    if (delay > Deadline::max() - now) return Deadline::max();
    return now + delay;
}

Queue::Queue(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}

void Queue::async(Block block) const {
    if (!block) return detail::reportEmptyBlock(*state_, "async");
    state_->enqueue(std::move(block));
}

void Queue::asyncAfter(Duration delay, Block block) const { asyncAfter(deadlineAfter(delay), std::move(block)); }

void Queue::asyncAfter(Deadline deadline, Block block) const {
    if (!block) return detail::reportEmptyBlock(*state_, "asyncAfter");
    // The timer action owns a copy of the state pointer, so the queue stays alive after its last
    // handle is gone, until the block is enqueued.
    detail::DeadlineScheduler::shared().at(
        deadline, [state = state_, block = std::move(block)]() mutable { state->enqueue(std::move(block)); });
}

const std::string& Queue::label() const { return state_->label(); }

bool Queue::isCurrent() const { return detail::RunningFrame::isRunning(state_.get()); }

std::size_t Queue::waitingCount() const { return state_->waitingCount(); }

}  // namespace platform::dispatch
