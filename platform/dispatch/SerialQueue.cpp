#include "platform/dispatch/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/dispatch/QueueState.h"
#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

namespace detail {
namespace {

// The queue is "owned" while a worker drains it or a sync caller runs its block; whoever owns it hands
// it on to the next item, so blocks never overlap and keep their order.
class SerialQueueState final : public QueueState {
public:
    using QueueState::QueueState;

    void enqueue(Block block) override {
        std::unique_lock lock(mutex_);
        items_.push_back(Item{std::move(block), nullptr});
        if (owned_) return;
        owned_ = true;
        lock.unlock();
        startDrain();
    }

    void sync(BlockRef block) override {
        refuseSyncFromItself();
        {
            std::unique_lock lock(mutex_);
            if (owned_) {
                Waiter waiter;
                items_.push_back(Item{{}, &waiter});
                waiter.turn.wait(lock, [&] { return waiter.granted; });
            } else {
                owned_ = true;
            }
        }
        struct Release {
            SerialQueueState* queue;
            ~Release() { queue->handOn(); }
        } release{this};
        RunningFrame frame(this);
        block();
    }

    std::size_t waitingCount() const override {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    struct Waiter {
        std::condition_variable turn;
        bool granted = false;
    };
    // Either a block to run on a worker or a sync caller waiting for its turn.
    struct Item {
        Block block;
        Waiter* waiter;
    };

    void startDrain() {
        WorkerPool::shared().submit(
            [self = std::static_pointer_cast<SerialQueueState>(shared_from_this())] { self->drain(); });
    }

    // Called with the lock held; the notified waiter cannot leave before the lock is released.
    void grantFrontLocked() {
        Waiter* waiter = items_.front().waiter;
        items_.pop_front();
        waiter->granted = true;
        waiter->turn.notify_one();
    }

    void handOn() {
        std::unique_lock lock(mutex_);
        if (items_.empty()) {
            owned_ = false;
        } else if (items_.front().waiter) {
            grantFrontLocked();
        } else {
            lock.unlock();
            startDrain();
        }
    }

    void drain() {
        for (;;) {
            Block block;
            {
                std::lock_guard lock(mutex_);
                if (items_.empty()) {
                    owned_ = false;
                    return;
                }
                if (items_.front().waiter) return grantFrontLocked();
                block = std::move(items_.front().block);
                items_.pop_front();
            }
            runAsync(block);
        }
    }

    mutable std::mutex mutex_;
    std::deque<Item> items_;
    bool owned_ = false;
};

}  // namespace

std::shared_ptr<QueueState> makeSerialQueueState(std::string label) {
    return std::make_shared<SerialQueueState>(std::move(label));
}

}  // namespace detail

SerialQueue::SerialQueue(std::string label) : Queue(detail::makeSerialQueueState(std::move(label))) {}

SerialQueue::SerialQueue(std::shared_ptr<detail::QueueState> state) : Queue(std::move(state)) {}

void SerialQueue::syncRef(detail::BlockRef block) const { state_->sync(block); }

}  // namespace platform::dispatch
