// A file as the kernel knows it, whatever path leads to it: two paths, or a path and a descriptor, name the
// same file exactly when their identities are equal. Plain value; use from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace platform::posix {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity identityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

}  // namespace platform::posix
