// Stands in for the NSFileManager and NSFileHandle calls that a service running as root makes on a file that a
// client named (an update file). Such a path is hostile: a symbolic link, a FIFO or a device that blocks or
// acts when opened, a file on a slow file system, a folder swapped for a link between a check and a use. So
// the file is opened by its path once, without following a link at its last component and without opening
// anything but a regular file for reading; everything after that (the copy, the identity that a later
// removal checks) goes through that descriptor. A macOS build maps this to open(2) with O_NOFOLLOW and the
// same fstat, read and unlinkat calls (O_NOFOLLOW_ANY in place of openat2's RESOLVE_NO_SYMLINKS).
//
// Threading: a ClientFile is used from one thread at a time; the free function keeps no state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Outcome.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/FileIdentity.h"

namespace platform::files {

class ClientFile {
public:
    // The regular file at `path`. Refused, with why, when the path leads nowhere, its last component is a
    // symbolic link, or it is anything but a regular file (a folder, a FIFO, a device, a socket): those are
    // never opened for reading, so the call never blocks on them and no device acts on an open. A path
    // through /proc's magic links (another process's root or descriptors) is refused too.
    static foundation::Outcome<ClientFile> open(const std::string& path);

    const posix::FileIdentity& identity() const { return identity_; }
    std::uint64_t size() const { return size_; }

    // Copies what the file holds into a new file `name` (mode 600, never one that exists) in the folder open
    // as `folder`. Refused, with why, for a file larger than `limit` bytes (also one that grows past it while
    // read), or one that is not read whole by `deadline` (checked between reads); a partial copy is removed.
    std::optional<std::string> copyInto(int folder, const std::string& name, std::uint64_t limit,
                                        std::chrono::steady_clock::time_point deadline) const;

private:
    ClientFile(posix::FileDescriptor path, posix::FileIdentity identity, std::uint64_t size)
        : path_(std::move(path)), identity_(identity), size_(size) {}

    posix::FileDescriptor path_;  // O_PATH: it names the file and keeps its inode from being reused
    posix::FileIdentity identity_;
    std::uint64_t size_ = 0;
};

// Removes the file at `path` only while it still is the file `identity` names, through a descriptor of its
// folder opened without following any symbolic link on the way (openat2 with RESOLVE_NO_SYMLINKS): a folder
// swapped for a link since the file was read never leads the removal elsewhere. nullopt when it was
// removed, else why it was left.
std::optional<std::string> removeIfStillSame(const std::string& path, const posix::FileIdentity& identity);

}  // namespace platform::files
