#include "draskel/Sources/hvkcpp/ql-include/ProcessTermination.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace hvkcpp {

ProcessHandle::ProcessHandle(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    if (fd_ < 0) openError_ = errno;
}

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
}

int sendTermination(const ProcessHandle& process) {
    if (process.descriptor() >= 0) {
        long rc = ::syscall(SYS_pidfd_send_signal, process.descriptor(), SIGTERM, nullptr, 0);
        return rc == 0 ? 0 : -1;
    }
    // Only a kernel without process descriptors leaves the identifier. Any other failure (the process was
    // gone, no descriptor left) means the identifier may by now name another process.
    if (process.openError() == ENOSYS) return ::kill(process.pid(), SIGTERM);
    return -1;
}

std::atomic<TerminationSender> terminationSender{&sendTermination};

pid_t largestProcessIdentifier() {
    constexpr pid_t documentedMaximum = 4194304;
    std::ifstream in("/proc/sys/kernel/pid_max");
    long value = 0;
    if (in >> value && value > 0 && value <= documentedMaximum) return static_cast<pid_t>(value);
    return documentedMaximum;
}

}  // namespace hvkcpp
