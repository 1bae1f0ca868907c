/*
 * Builds a timer on a dispatch timer source on the main queue. The timer holds itself through
 * self_ while scheduled, and the source's handler reaches it only through a weak pointer, so
 * invalidate, which cancels the source and drops self_, is what lets the timer die.
 */
#include "platform/appkit/Timer.h"

#include "platform/dispatch/MainQueue.h"

namespace platform::appkit {

std::shared_ptr<NSTimer> NSTimer::scheduledTimer(std::chrono::duration<double> interval, bool repeats, Block block) {
    auto timer = std::shared_ptr<NSTimer>(new NSTimer);
    timer->block_ = std::move(block);
    timer->repeats_ = repeats;
    timer->self_ = timer;
    // The duration_cast converts the seconds-based interval into the dispatch clock's unit. With
    // 0.5 s and repeats, the first firing is 0.5 s from now and then every 0.5 s; without repeats
    // the source fires once.
    const auto step = std::chrono::duration_cast<dispatch::Duration>(interval);
    timer->source_ = std::make_unique<dispatch::TimerSource>(dispatch::mainQueue());
    std::weak_ptr<NSTimer> weak = timer;
    // A weak capture avoids a cycle: the timer owns the source, which owns this handler.
    timer->source_->setEventHandler([weak] {
        if (auto t = weak.lock()) t->fire();
    });
    timer->source_->schedule(dispatch::Clock::now() + step, repeats ? step : dispatch::TimerSource::once);
    timer->source_->resume();
    return timer;
}

void NSTimer::fire() {
    if (!valid_) return;
    // Keeps the timer alive for the rest of fire if the block invalidates it and so drops self_.
    auto keep = shared_from_this();  // the block may invalidate, dropping the run loop's hold
    block_(*this);
    // A one-shot timer invalidates itself after its single run.
    if (!repeats_) invalidate();
}

void NSTimer::invalidate() {
    // Calling invalidate again does nothing.
    if (!valid_) return;
    valid_ = false;
    if (source_) source_->cancel();
    self_.reset();
}

}  // namespace platform::appkit
