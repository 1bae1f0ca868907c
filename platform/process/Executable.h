// Which executable a process runs: stands in for what macOS answers through proc_pidpath(),
// NSRunningApplication.executableURL, the main bundle's executable and an audit token's process. A macOS
// build maps executableOf() to proc_pidpath() (with the audit token's pid version in place of a process
// descriptor) and the file's identity to a stat() of that path.
//
// On Linux the answer is /proc/<pid>/exe: the path the process ran its executable from, as the kernel
// resolved it in that process's view of the file system, and the file itself. Both are read through one
// descriptor of /proc/<pid>, so they come from the same process even when its id is reused meanwhile.
//
// One policy for a file that lost its name while it runs (removed, or replaced by a rename): the kernel
// then writes " (deleted)" after the path. That mark is taken off, and `deleted` set, only when the file
// really has no name left (link count 0), so a file whose real name ends in " (deleted)" keeps its name,
// and a file that still has another name (a hard link) is reported as the kernel writes it. Callers that
// must not trust a path that names nothing, or another file, now (the peer check) use `file` and
// reportedPath(); those that want the name the process ran as use `path`.
//
// Threading: free functions without state; safe from any thread at once. Every call reads /proc afresh.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/posix/FileIdentity.h"

namespace platform::process {

struct Executable {
    // The path the process ran its executable from, without the kernel's removal mark.
    std::string path;
    // The file has no name left: `path` now names nothing, or another file.
    bool deleted = false;
    // The file the process runs, whatever its path names now.
    posix::FileIdentity file;

    // The path as /proc writes it: with " (deleted)" after it when the file has no name left.
    std::string reportedPath() const;
};

// The executable of process `pid`; nullopt when it cannot be read: the process has ended or is a zombie or a
// kernel thread, this process may not look at it (another user's), or its path is PATH_MAX long or more.
std::optional<Executable> executableOf(pid_t pid);

// As above, but only while the process that `pidfd` (a process descriptor for `pid`) holds still runs once
// it has been read, so that another process that got the id meanwhile is never taken for it. A descriptor
// of -1, or one that cannot be asked, counts as running.
std::optional<Executable> executableOf(pid_t pid, int pidfd);

// This process's executable.
std::optional<Executable> ownExecutable();

}  // namespace platform::process
