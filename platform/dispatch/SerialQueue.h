// A serial dispatch queue: stands in for dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL), which a
// macOS build would use directly.
//
// Threading contract: blocks run one at a time, in submission order. async blocks run on a worker of the
// shared pool (any worker, not a thread of this queue's own), so one queue per client connection costs
// no thread while idle. sync runs its block on the calling thread: at once when the queue is free (no
// thread hop, which keeps a synchronous cache lookup cheap), else after every block submitted before it,
// with later blocks held back until it returns. An exception from an async block is logged and the queue
// goes on; one from a sync block reaches the sync caller. A sync from a thread already running this queue
// (directly, or inside a sync onto it, also through nested syncs across queues) throws DeadlockError
// without running the block.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/DeadlockError.h"
#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

class SerialQueue : public Queue {
public:
    explicit SerialQueue(std::string label);

    // Runs the block on the calling thread once the queue is free and returns what it returns.
    template <class F>
        requires std::is_invocable_v<F&>
    std::remove_cvref_t<std::invoke_result_t<F&>> sync(F&& block) const {
        using Result = std::remove_cvref_t<std::invoke_result_t<F&>>;
        if constexpr (std::is_void_v<Result>) {
            if constexpr (std::is_same_v<std::remove_cvref_t<F>, Block>) {
                if (!block) return detail::reportEmptyBlock(*state_, "sync");
            }
            syncRef(detail::BlockRef(block));
        } else {
            std::optional<Result> result;
            auto run = [&] { result.emplace(block()); };
            syncRef(detail::BlockRef(run));
            return std::move(*result);
        }
    }

protected:
    friend SerialQueue mainQueue();
    explicit SerialQueue(std::shared_ptr<detail::QueueState> state);
    void syncRef(detail::BlockRef block) const;
};

}  // namespace platform::dispatch
