// Starts the platform layers' own threads, which stand in for the threads that dispatch, XPC and
// NSURLSession keep on macOS.
//
// Every thread started here blocks SIGPIPE for good before its body runs: a write to a pipe or socket whose
// reader went away then fails with EPIPE instead of ending the process, and the log writes from such a
// thread without guarding each line. Threads that are not ours (a host application's, a program's main
// thread) keep their signal mask; the log guards their writes itself. Children inherit no block: the child
// runner starts every program with an empty signal mask.
//
// Threading: start() may be called from any thread. blockSigpipeForGood() and sigpipeBlockedForGood()
// concern the calling thread only. A macOS build needs none of this: it has SO_NOSIGPIPE and NSLog's writer.
#pragma once

#include <thread>
#include <utility>

namespace platform::thread {

// Blocks SIGPIPE on the calling thread and records that it stays blocked: the thread must never unblock it.
// A program may call it on its main thread.
void blockSigpipeForGood() noexcept;

// Whether the calling thread has called blockSigpipeForGood(). Costs no system call.
bool sigpipeBlockedForGood() noexcept;

// A std::thread whose body runs with SIGPIPE blocked for good.
template <class Body>
std::thread start(Body&& body) {
    return std::thread([body = std::forward<Body>(body)]() mutable {
        blockSigpipeForGood();
        body();
    });
}

}  // namespace platform::thread
