/*
 * Blocks SIGPIPE per thread and records success in a thread-local flag.
 */
#include "platform/thread/Thread.h"

#include <pthread.h>
#include <signal.h>

namespace platform::thread {

namespace {
thread_local bool blockedForGood = false;
}

void blockSigpipeForGood() noexcept {
    if (blockedForGood) return;
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    // A failed pthread_sigmask leaves the flag false, so a later call tries again.
    blockedForGood = ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr) == 0;
}

bool sigpipeBlockedForGood() noexcept { return blockedForGood; }

}  // namespace platform::thread
