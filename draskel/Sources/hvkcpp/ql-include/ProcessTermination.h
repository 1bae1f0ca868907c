// How the scanner ends a process: the one place where the daemon sends a signal to another process.
//
// A process is held by a process descriptor (pidfd) from before its path is read until the signal, so a
// process identifier reused in between is never signalled in the name of the one whose path was read.
// Safe from any thread; the sender slot is meant to be swapped only while no scan runs.
#pragma once

#include <sys/types.h>

#include <atomic>

namespace hvkcpp {

// A handle on one running process: the pidfd when the system gives one, else only the identifier and why
// there is no pidfd.
class ProcessHandle {
public:
    explicit ProcessHandle(pid_t pid);
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    pid_t pid() const { return pid_; }
    int descriptor() const { return fd_; }  // -1 when there is none
    int openError() const { return openError_; }  // errno of pidfd_open when there is none, else 0

private:
    pid_t pid_;
    int fd_;
    int openError_ = 0;
};

// Sends SIGTERM to the process through its pidfd; returns what the signal call returned (0, or -1 when it
// could not be sent). Without a pidfd it signals the identifier only when the kernel has no pidfds
// (ENOSYS); otherwise it sends nothing and returns -1.
using TerminationSender = int (*)(const ProcessHandle& process);

int sendTermination(const ProcessHandle& process);

// The sender in use; tests put their own in to see which processes would be signalled, and when.
extern std::atomic<TerminationSender> terminationSender;

// The largest process identifier the system hands out (/proc/sys/kernel/pid_max, or 4194304 when it
// cannot be read).
pid_t largestProcessIdentifier();

}  // namespace hvkcpp
