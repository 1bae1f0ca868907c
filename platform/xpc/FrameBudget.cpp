#include "platform/xpc/FrameBudget.h"

namespace platform::xpc::detail {

FrameBudget& FrameBudget::process() {
    // Never destroyed: reader threads of connections that outlive static destruction still give back.
    static FrameBudget* budget = new FrameBudget(kProcessLimit);
    return *budget;
}

bool FrameBudget::take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

}  // namespace platform::xpc::detail
