/*
 * Reads a process's executable from its /proc folder, opened once as an O_PATH descriptor so that
 * the file and the link text both come from that same folder: the "exe" entry is opened for the
 * file's identity and read with readlinkat for the path. Given a process descriptor, the answer
 * stands only if that process still runs after both reads. The removal mark is stripped only when
 * fstat shows a link count of zero. The public executableOf overloads and ownExecutable all go
 * through the one read().
 */
#include "platform/process/Executable.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/posix/FileDescriptor.h"

namespace platform::process {

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// Signal 0 delivers nothing and only checks. ESRCH means the process has ended; any other failure,
// such as EPERM or ENOSYS, counts as running, as does a descriptor of -1.
bool stillRuns(int pidfd) {
    if (pidfd < 0) return true;
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno != ESRCH;
}

std::optional<Executable> read(const std::string& processFolder, int pidfd) {
    posix::FileDescriptor process(::open(processFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!process) return std::nullopt;
    // Opened without following: the file the process runs, wherever its mount namespace put it.
    posix::FileDescriptor file(::openat(process.get(), "exe", O_PATH | O_CLOEXEC));
    struct stat st {};
    // readlinkat writes no terminating NUL and returns the byte count, so a count equal to the
    // buffer size cannot be told apart from a cut-off path.
    std::string path(4096, '\0');
    const ssize_t n = ::readlinkat(process.get(), "exe", path.data(), path.size());
    // A full buffer means the path was cut short; a wrong path is worse than none.
    if (!file || ::fstat(file.get(), &st) != 0 || n <= 0 || static_cast<std::size_t>(n) >= path.size())
        return std::nullopt;
    // Checked after both reads, so a process that ended before they finished gets no answer.
    if (!stillRuns(pidfd)) return std::nullopt;
    path.resize(static_cast<std::size_t>(n));
    Executable executable{std::move(path), false, posix::identityOf(st)};
    // "/x/tool (deleted)" with link count 0 becomes "/x/tool" with deleted set; the size test
    // leaves a path that is only the mark untouched.
    if (st.st_nlink == 0 && executable.path.size() > kDeletedMark.size() && executable.path.ends_with(kDeletedMark)) {
        executable.path.resize(executable.path.size() - kDeletedMark.size());
        executable.deleted = true;
    }
    return executable;
}

}  // namespace

std::string Executable::reportedPath() const { return deleted ? path + std::string(kDeletedMark) : path; }

std::optional<Executable> executableOf(pid_t pid) { return executableOf(pid, -1); }

std::optional<Executable> executableOf(pid_t pid, int pidfd) {
    if (pid <= 0) return std::nullopt;
    // Zero and negative ids are refused before any /proc path is built.
    return read("/proc/" + std::to_string(pid), pidfd);
}

std::optional<Executable> ownExecutable() { return read("/proc/self", -1); }

}  // namespace platform::process
