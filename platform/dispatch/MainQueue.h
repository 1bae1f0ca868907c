// The main queue and the main loop: stand in for dispatch_get_main_queue() and dispatch_main(), which a
// macOS build would call directly.
//
// Threading contract: the main queue is serial; its blocks run on the thread inside dispatchMain() (or
// serveMainQueueUntil()), one at a time in submission order. Blocks submitted before anyone serves the
// queue wait for it. Unlike other queues, a sync onto the main queue hands its block to the serving thread
// and waits for it there, as main-queue work expects that thread; an exception from it reaches the sync
// caller. A sync onto the main queue from one of its own blocks throws DeadlockError.
#pragma once

#include <chrono>
#include <functional>

#include "platform/dispatch/SerialQueue.h"

namespace platform::dispatch {

SerialQueue mainQueue();

// Serves the main queue on the calling thread and never returns. A daemon parks its main thread here; a
// test may run it on a thread that it detaches (the thread then serves for the rest of the process).
[[noreturn]] void dispatchMain();

// Serves the main queue on the calling thread until `done` holds or the time-out passes; returns whether
// `done` held. `done` is checked before waiting and after each block, so make it true from a main-queue
// block. For tests and tools that cannot give their thread away for good.
bool serveMainQueueUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// For a run loop of its own that owns the main thread (a desktop toolkit's): `wake` is called on the
// adding thread after each block added to the main queue, and once at once when blocks are already
// waiting; it must only signal that loop, never run blocks itself. The run loop
// then calls drainMainQueue() on its thread. An empty function removes the handler.
void setMainQueueWakeHandler(std::function<void()> wake);

// Runs, on the calling thread, the main queue's blocks that were waiting when it was called, without
// waiting for more; returns how many ran. Blocks added meanwhile wait for the next call (their wake).
std::size_t drainMainQueue();

}  // namespace platform::dispatch
