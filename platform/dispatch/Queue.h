// What every dispatch queue offers: submitting a block now or after a delay, its label, and whether the
// calling thread is running one of its blocks. Stands in for the dispatch_queue_t calls common to serial,
// concurrent, global and main queues (dispatch_async, dispatch_after, dispatch_queue_get_label,
// dispatchPrecondition(.onQueue)).
//
// Threading contract: every member is safe to call from any thread at once. A queue object is a handle:
// copies name the same queue, as dispatch_queue_t values do, and blocks still queued keep the queue alive
// after the last handle is gone, so they all run. Where a block runs is said by each kind of queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform::dispatch {

// A unit of work. Runs on the queue it was submitted to (see each queue for which thread that is).
using Block = std::function<void()>;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// A deadline `delay` from now that saturates instead of overflowing for huge delays.
Deadline deadlineAfter(Duration delay);

namespace detail {
class QueueState;

// A non-owning reference to a callable, so that sync never allocates.
class BlockRef {
public:
    template <class F>
    BlockRef(F& f) noexcept  // NOLINT: converting on purpose
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o) { (*static_cast<F*>(o))(); }) {}
    void operator()() const { call_(object_); }

private:
    void* object_;
    void (*call_)(void*);
};

void reportEmptyBlock(const QueueState& queue, const char* call);
}  // namespace detail

class Queue {
public:
    Queue(const Queue&) = default;
    Queue& operator=(const Queue&) = default;
    ~Queue() = default;

    // Submits the block and returns at once. An empty block is logged and dropped.
    void async(Block block) const;
    // Submits the block to this queue once the delay has passed (never earlier); it then waits its turn
    // like any async block. The waiting happens on a shared timer thread, not on this queue.
    void asyncAfter(Duration delay, Block block) const;
    void asyncAfter(Deadline deadline, Block block) const;

    const std::string& label() const;

    // True while the calling thread runs a block of this queue, directly or inside a sync onto it.
    bool isCurrent() const;

    // Blocks submitted and not yet started, sync callers waiting their turn included; for diagnostics and
    // tests.
    std::size_t waitingCount() const;

    bool operator==(const Queue& other) const { return state_ == other.state_; }

protected:
    explicit Queue(std::shared_ptr<detail::QueueState> state);
    friend class TimerSource;

    // Handles never become empty: there is no move that would leave one behind.
    std::shared_ptr<detail::QueueState> state_;
};

}  // namespace platform::dispatch
