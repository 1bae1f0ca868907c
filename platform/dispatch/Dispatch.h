// Stands in for libdispatch (Grand Central Dispatch) as this system uses it: serial queues (one per XPC
// connection, the verdict cache), concurrent queues with barrier blocks (the client registry), the global
// utility queue, blocks run after a delay, repeating timer sources, semaphores, and the main queue that a
// daemon serves by parking its main thread in dispatchMain().
//
// Threading contract, for the whole layer: every function is safe to call from any thread at once, also
// inside a shared library loaded by a host program. async blocks, timer handlers and asyncAfter blocks run
// on workers of one shared pool, except those of the main queue, which run on the thread inside
// dispatchMain(); sync blocks run on the calling thread (main queue: on its serving thread). The pool
// starts threads only when blocks arrive, grows when every worker is busy, so blocks may block for long,
// and lets idle workers go. No signal handler is installed and nothing here ends the process: an exception
// from an async block is logged and the queue goes on; a sync that would deadlock on the caller's own
// queue is logged and throws DeadlockError.
//
// A macOS build maps each header to libdispatch one to one: SerialQueue and ConcurrentQueue to
// dispatch_queue_create, async/sync/asyncAfter/asyncBarrier/syncBarrier to dispatch_async, dispatch_sync,
// dispatch_after, dispatch_barrier_async, dispatch_barrier_sync, globalQueue to dispatch_get_global_queue,
// TimerSource to a DISPATCH_SOURCE_TYPE_TIMER source, Semaphore to dispatch_semaphore_t, mainQueue() and
// dispatchMain() to dispatch_get_main_queue() and dispatch_main(). DeadlockError has no counterpart there.
#pragma once

#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/DeadlockError.h"
#include "platform/dispatch/GlobalQueue.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/TimerSource.h"
