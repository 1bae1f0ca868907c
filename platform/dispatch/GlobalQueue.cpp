/*
 * Hands out one of five process-wide concurrent queue states, chosen by the QualityOfService
 * value, each made with barriers treated as plain blocks.
 */
#include "platform/dispatch/GlobalQueue.h"

#include <array>
#include <memory>

#include "platform/dispatch/QueueState.h"
#include "platform/log/Log.h"

namespace platform::dispatch {

ConcurrentQueue globalQueue(QualityOfService qos) {
    using detail::makeConcurrentQueueState;
    // Never destroyed: blocks may still be submitted while statics are torn down.
    static const auto* queues = new std::array<std::shared_ptr<detail::QueueState>, 5>{
        makeConcurrentQueueState("global.user-interactive", true),
        makeConcurrentQueueState("global.user-initiated", true),
        makeConcurrentQueueState("global.default", true),
        makeConcurrentQueueState("global.utility", true),
        makeConcurrentQueueState("global.background", true),
    };
    // The enum's order matches the array's, so userInteractive is index 0 and background is 4; any
    // other value, such as one cast from 7, is logged and falls back to standard.
    auto index = static_cast<std::size_t>(qos);
    if (index >= queues->size()) {
        log::nslog("dispatch: unknown quality of service " + std::to_string(static_cast<int>(qos)) +
                   " asked for; the default global queue is given");
        index = static_cast<std::size_t>(QualityOfService::standard);
    }
    return ConcurrentQueue((*queues)[index]);
}

}  // namespace platform::dispatch
