/*
 * Keeps, for each thread, a linked stack of RunningFrame records naming the queues whose blocks
 * the thread is running. sync uses that stack to refuse a call onto a queue the thread is already
 * inside. Async blocks are run here with their exceptions logged.
 */
#include "platform/dispatch/QueueState.h"

#include <exception>

#include "platform/dispatch/DeadlockError.h"
#include "platform/log/Log.h"

namespace platform::dispatch::detail {

namespace {
thread_local RunningFrame* innermostFrame = nullptr;
}

// Each frame links to the previous innermost one and its destructor restores it, so frames must
// end in reverse order of creation, which scoped locals give.
RunningFrame::RunningFrame(const QueueState* queue) noexcept : queue_(queue), outer_(innermostFrame) {
    innermostFrame = this;
}

RunningFrame::~RunningFrame() { innermostFrame = outer_; }

bool RunningFrame::isRunning(const QueueState* queue) noexcept {
    for (const RunningFrame* f = innermostFrame; f != nullptr; f = f->outer_)
        if (f->queue_ == queue) return true;
    return false;
}

void QueueState::runAsync(const Block& block) noexcept {
    RunningFrame frame(this);
    try {
        block();
    } catch (const std::exception& e) {
        log::nslog("dispatch: a block on queue \"" + label_ + "\" threw: " + e.what() + "; the queue goes on");
    } catch (...) {
        log::nslog("dispatch: a block on queue \"" + label_ + "\" threw a non-standard exception; the queue goes on");
    }
}

void QueueState::refuseSyncFromItself() const {
    if (!RunningFrame::isRunning(this)) return;
    std::string text = "dispatch: sync onto queue \"" + label_ +
                       "\" from a thread already running that queue would deadlock; the block was not run";
    log::nslog(text);
    // Thrown before anything is enqueued, so the block never runs.
    throw DeadlockError(text);
}

void reportEmptyBlock(const QueueState& queue, const char* call) {
    log::nslog(std::string("dispatch: empty block passed to ") + call + " on queue \"" + queue.label() +
               "\"; nothing was submitted");
}

}  // namespace platform::dispatch::detail
