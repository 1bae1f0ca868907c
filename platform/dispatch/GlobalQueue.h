// The global concurrent queues: stand in for dispatch_get_global_queue(qos, 0), which a macOS build would
// call with the matching QOS_CLASS_*.
//
// Threading contract: as ConcurrentQueue; every priority shares the one worker pool, so priorities only
// name the queue. As on libdispatch's global queues, barriers are plain blocks here (a barrier would
// stall every user of the pool), and a sync onto the global queue from one of its own blocks cannot
// deadlock, so it runs.
#pragma once

#include "platform/dispatch/ConcurrentQueue.h"

namespace platform::dispatch {

// `standard` is the libdispatch default class.
enum class QualityOfService { userInteractive, userInitiated, standard, utility, background };

// The same queue for the same priority on every call; made on first use.
ConcurrentQueue globalQueue(QualityOfService qos);

}  // namespace platform::dispatch
