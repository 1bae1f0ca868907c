// scheduleOperation: turns one long-running operation into a trigger that can be pulled from anywhere, any
// number of times. The operation then runs on a serial queue of its own: once at once when the trigger is
// first pulled (through a repeating timer whose first firing is due at once), again every `interval`
// seconds, and again whenever the trigger is pulled. Operations never overlap; a pull that finds one
// admitted and not yet started is dropped with a log line, and pulls during a running operation collapse
// into exactly one more operation after it. An operation that throws is logged ("Operation failed on queue
// <label>: <what>") and finishes like any other.
//
// Threading: the trigger returns at once and never runs the operation on the caller's thread. Every log
// line and the operation itself run on the scheduler's queue. Pulls are safe from any thread; the first
// pull arms the timer, and pulls racing with it wait until it is armed. The trigger owns the scheduler:
// when the last copy of the trigger goes, the timer stops.
#pragma once

#include <functional>
#include <string>

namespace draskel::util {

using Operation = std::function<void()>;
using Trigger = std::function<void()>;

Trigger scheduleOperation(Operation operation, double interval, std::string queueLabel);

}  // namespace draskel::util
