/*
 * Runs the blocks of a concurrent queue side by side on the shared WorkerPool, except that a
 * barrier runs alone. A barrier waits for the plain blocks started before it and holds back
 * everything queued after it. The deque holds, in order, only the items that cannot start yet.
 * Async items go to the pool; a sync caller waits on a Waiter and runs its block on its own
 * thread. Either way finish releases the slot under the mutex and starts whatever became ready.
 */
#include "platform/dispatch/ConcurrentQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/dispatch/QueueState.h"
#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

namespace detail {
namespace {

// Items wait here only while a barrier stands in their way (running, or queued ahead of them); everything
// else starts as soon as it is submitted.
class ConcurrentQueueState final : public QueueState {
public:
    // With barriersArePlain, each barrier, async or sync, runs as a plain block; the
    // ConcurrentQueue(label) constructor passes false.
    ConcurrentQueueState(std::string label, bool barriersArePlain)
        : QueueState(std::move(label)), barriersArePlain_(barriersArePlain) {}

    void enqueue(Block block) override { submit(std::move(block), false); }
    void enqueueBarrier(Block block) { submit(std::move(block), !barriersArePlain_); }

    void sync(BlockRef block) override { syncAs(false, block); }

    void syncAs(bool barrier, BlockRef block) {
        // Without barriers nothing can stand between a block of this queue and a sync from it.
        if (!barriersArePlain_) refuseSyncFromItself();
        // From here on barrier is the flag the queue enforces, and finish later receives the same
        // value.
        barrier = barrier && !barriersArePlain_;
        {
            std::unique_lock lock(mutex_);
            // The block starts at once only if nothing waits ahead of it; otherwise even a plain
            // block queues behind a waiting barrier, which keeps the order.
            if (items_.empty() && mayStartLocked(barrier)) {
                markStartedLocked(barrier);
            } else {
                Waiter waiter;
                // The Waiter lives on this thread's stack. Its pointer stays valid because this
                // thread cannot leave before granted is set, and the item is popped before that
                // happens.
                items_.push_back(Item{{}, barrier, &waiter});
                waiter.turn.wait(lock, [&] { return waiter.granted; });
            }
        }
        // finish also runs if block throws, so the running count or barrier flag is always
        // released and later items can start.
        struct Finish {
            ConcurrentQueueState* queue;
            bool barrier;
            ~Finish() { queue->finish(barrier); }
        } finish{this, barrier};
        RunningFrame frame(this);
        block();
    }

    // Counts only items that have not started, not running ones.
    std::size_t waitingCount() const override {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    struct Waiter {
        std::condition_variable turn;
        bool granted = false;
    };
    struct Item {
        Block block;
        bool barrier;
        Waiter* waiter;
    };

    // A barrier needs nothing running at all; a plain block only needs no barrier running.
    bool mayStartLocked(bool barrier) const { return !barrierRunning_ && (!barrier || plainRunning_ == 0); }

    void markStartedLocked(bool barrier) {
        if (barrier)
            barrierRunning_ = true;
        else
            ++plainRunning_;
    }

    void submit(Block block, bool barrier) {
        std::lock_guard lock(mutex_);
        items_.push_back(Item{std::move(block), barrier, nullptr});
        startReadyLocked();
    }

    // Only the front item may start, so items start in submission order. The loop stops after a
    // barrier because nothing else may start until that barrier finishes.
    void startReadyLocked() {
        while (!items_.empty() && mayStartLocked(items_.front().barrier)) {
            Item item = std::move(items_.front());
            items_.pop_front();
            markStartedLocked(item.barrier);
            if (item.waiter) {
                // The waiter cannot leave before the lock is released.
                item.waiter->granted = true;
                item.waiter->turn.notify_one();
            } else {
                // The captured shared_ptr keeps the state alive until the block and its finish
                // have run.
                WorkerPool::shared().submit(
                    [self = std::static_pointer_cast<ConcurrentQueueState>(shared_from_this()),
                     block = std::move(item.block), barrier = item.barrier] {
                        self->runAsync(block);
                        self->finish(barrier);
                    });
            }
            if (item.barrier) break;
        }
    }

    // Called after each block, on a pool thread or the sync caller's thread.
    void finish(bool barrier) {
        std::lock_guard lock(mutex_);
        if (barrier)
            barrierRunning_ = false;
        else
            --plainRunning_;
        startReadyLocked();
    }

    const bool barriersArePlain_;
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    std::size_t plainRunning_ = 0;
    bool barrierRunning_ = false;
};

// Only valid for states made by makeConcurrentQueueState; the static_cast does not check the type.
ConcurrentQueueState& stateOf(const std::shared_ptr<QueueState>& state) {
    return static_cast<ConcurrentQueueState&>(*state);
}

}  // namespace

std::shared_ptr<QueueState> makeConcurrentQueueState(std::string label, bool barriersArePlain) {
    return std::make_shared<ConcurrentQueueState>(std::move(label), barriersArePlain);
}

}  // namespace detail

ConcurrentQueue::ConcurrentQueue(std::string label)
    : Queue(detail::makeConcurrentQueueState(std::move(label), false)) {}

ConcurrentQueue::ConcurrentQueue(std::shared_ptr<detail::QueueState> state) : Queue(std::move(state)) {}

void ConcurrentQueue::asyncBarrier(Block block) const {
    // An empty block is reported and nothing is queued.
    if (!block) return detail::reportEmptyBlock(*state_, "asyncBarrier");
    detail::stateOf(state_).enqueueBarrier(std::move(block));
}

void ConcurrentQueue::syncRef(bool barrier, detail::BlockRef block) const {
    detail::stateOf(state_).syncAs(barrier, block);
}

}  // namespace platform::dispatch
