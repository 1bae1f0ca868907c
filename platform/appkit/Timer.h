// Stands in for NSTimer.scheduledTimer(withTimeInterval:repeats:block:) on the main run loop: the block
// runs on the main queue (so on the main thread, inside the application's run loop) every interval until
// the timer is invalidated. A scheduled timer keeps itself, and what its block holds, alive until then.
//
// Threading: schedule and invalidate on the main thread. A macOS build maps these to NSTimer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/TimerSource.h"

namespace platform::appkit {

class NSTimer : public std::enable_shared_from_this<NSTimer> {
public:
    // The block receives the timer, so that it can invalidate it.
    using Block = std::function<void(NSTimer&)>;

    static std::shared_ptr<NSTimer> scheduledTimer(std::chrono::duration<double> interval, bool repeats, Block block);

    void invalidate();
    bool isValid() const { return valid_; }

private:
    NSTimer() = default;
    void fire();

    Block block_;
    bool repeats_ = false;
    bool valid_ = true;
    std::unique_ptr<dispatch::TimerSource> source_;
    std::shared_ptr<NSTimer> self_;  // the run loop's hold while scheduled
};

}  // namespace platform::appkit
