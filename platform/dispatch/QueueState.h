// Internal: the state behind every queue handle, and the per-thread record of which queues the thread is
// running, from which sync detects a deadlock before it happens.
//
// A queue's state is shared: handles, blocks on their way (in the pool, on the timer thread) and timer
// sources all own it, so queued blocks outlive the last handle.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch::detail {

class QueueState : public std::enable_shared_from_this<QueueState> {
public:
    explicit QueueState(std::string label) : label_(std::move(label)) {}
    virtual ~QueueState() = default;
    QueueState(const QueueState&) = delete;
    QueueState& operator=(const QueueState&) = delete;

    const std::string& label() const { return label_; }

    // `block` is never empty here.
    virtual void enqueue(Block block) = 0;
    virtual void sync(BlockRef block) = 0;
    virtual std::size_t waitingCount() const = 0;

    // Runs a block that arrived asynchronously: the thread counts as running this queue meanwhile, and
    // an exception is logged rather than allowed to end the worker.
    void runAsync(const Block& block) noexcept;

    // Logs and throws DeadlockError when the calling thread is running this queue.
    void refuseSyncFromItself() const;

private:
    const std::string label_;
};

// Marks the calling thread as running a block of `queue` for its lifetime. Frames form a stack per
// thread, so nested syncs across queues are all seen.
class RunningFrame {
public:
    explicit RunningFrame(const QueueState* queue) noexcept;
    ~RunningFrame();
    RunningFrame(const RunningFrame&) = delete;
    RunningFrame& operator=(const RunningFrame&) = delete;

    static bool isRunning(const QueueState* queue) noexcept;

private:
    const QueueState* queue_;
    RunningFrame* outer_;
};

std::shared_ptr<QueueState> makeSerialQueueState(std::string label);
// Global queues treat barriers as plain blocks and allow a sync from their own blocks.
std::shared_ptr<QueueState> makeConcurrentQueueState(std::string label, bool barriersArePlain);

}  // namespace platform::dispatch::detail
