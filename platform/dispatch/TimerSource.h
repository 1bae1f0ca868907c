// A timer source: stands in for dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue) with
// dispatch_source_set_timer, _set_event_handler, dispatch_resume and dispatch_source_cancel, which a macOS
// build would use directly.
//
// Threading contract: safe from any thread at once. The event handler runs on the timer's queue, like any
// async block of it. A timer starts suspended: nothing fires before resume(). Pending firings merge as in
// libdispatch: a firing that falls due while the previous delivery has not yet started (its queue busy)
// adds no second delivery, so a long block is followed by at most one timer-driven delivery. Firings wait on
// a shared timer thread, never on the timer's queue. After cancel() (or once the TimerSource object is
// destroyed, as dropping the last reference to a dispatch source stops it) the handler never starts
// again; a handler already running finishes.
#pragma once

#include <memory>

#include "platform/dispatch/Queue.h"

namespace platform::dispatch {

namespace detail {
class TimerState;
}

class TimerSource {
public:
    // The interval of a timer that fires once.
    static constexpr Duration once = Duration::max();

    explicit TimerSource(const Queue& queue);
    ~TimerSource();
    TimerSource(TimerSource&& other) noexcept;
    TimerSource& operator=(TimerSource&& other) noexcept;
    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    // First firing at `start` (at once when it has passed), then every `interval`; `once` fires a single
    // time. Firings may come up to `leeway` late. A non-positive interval is logged and ignored. A new
    // schedule replaces the old one.
    void schedule(Deadline start, Duration interval, Duration leeway = Duration::zero());
    // Runs on the timer's queue.
    void setEventHandler(Block handler);
    void resume();
    void cancel();
    bool isCancelled() const;

private:
    std::shared_ptr<detail::TimerState> state_;
};

}  // namespace platform::dispatch
