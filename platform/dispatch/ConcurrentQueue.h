// A concurrent dispatch queue with barrier blocks: stands in for dispatch_queue_create(label,
// DISPATCH_QUEUE_CONCURRENT) with dispatch_barrier_async/dispatch_barrier_sync, which a macOS build would
// use directly.
//
// Threading contract: plain blocks may run at the same time, each async one on a worker of the shared
// pool. A barrier block waits for every block submitted before it and holds back every block submitted
// after it until it has run, so a dictionary read with sync and written with barriers needs no lock of its
// own. sync and syncBarrier run the block on the calling thread once its turn has come. Exceptions and
// deadlock detection are as on SerialQueue: a sync or syncBarrier from a thread already running a block of
// this queue throws DeadlockError without running the block.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/DeadlockError.h"
#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

enum class QualityOfService;

class ConcurrentQueue : public Queue {
public:
    explicit ConcurrentQueue(std::string label);

    void asyncBarrier(Block block) const;

    template <class F>
        requires std::is_invocable_v<F&>
    std::remove_cvref_t<std::invoke_result_t<F&>> sync(F&& block) const {
        return syncAs(false, block);
    }
    template <class F>
        requires std::is_invocable_v<F&>
    std::remove_cvref_t<std::invoke_result_t<F&>> syncBarrier(F&& block) const {
        return syncAs(true, block);
    }

private:
    friend ConcurrentQueue globalQueue(QualityOfService);
    explicit ConcurrentQueue(std::shared_ptr<detail::QueueState> state);
    void syncRef(bool barrier, detail::BlockRef block) const;

    template <class F>
    std::remove_cvref_t<std::invoke_result_t<F&>> syncAs(bool barrier, F& block) const {
        using Result = std::remove_cvref_t<std::invoke_result_t<F&>>;
        if constexpr (std::is_void_v<Result>) {
            if constexpr (std::is_same_v<std::remove_cvref_t<F>, Block>) {
                if (!block) return detail::reportEmptyBlock(*state_, barrier ? "syncBarrier" : "sync");
            }
            syncRef(barrier, detail::BlockRef(block));
        } else {
            std::optional<Result> result;
            auto run = [&] { result.emplace(block()); };
            syncRef(barrier, detail::BlockRef(run));
            return std::move(*result);
        }
    }
};

}  // namespace platform::dispatch
