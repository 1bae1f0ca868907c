// Test support: a mount namespace of the test process's own, so that tests may mount small file systems (a
// disk that is full) without touching the machine's mounts. The main of a binary built with MOUNT_NAMESPACE
// (MountNamespaceMain.cpp) enters it before anything else runs, so every thread of the process and every
// child it starts sees the same mounts, and every mount made there ends with the process; ctest runs each
// case in a process of its own.
//
// Safe from any thread once the main has run; one SmallFileSystem belongs to one test thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/testing/TemporaryFolder.h"

namespace platform::testing {

// Called by the main, before any thread starts: unshares the mount namespace and makes every mount in it
// private. Records why that failed (not root, no namespaces); the process then stays where it was.
void enterOwnMountNamespace();

// Why this process has no mount namespace of its own; none when it has.
const std::optional<std::string>& mountNamespaceUnavailable();

// A tmpfs of `bytes` on a fresh temporary folder in the process's own mount namespace, unmounted and removed
// when the object goes. The constructor throws std::runtime_error when it cannot mount (check
// mountNamespaceUnavailable() first).
class SmallFileSystem {
public:
    explicit SmallFileSystem(std::size_t bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    const std::string& path() const { return folder_.path(); }
    std::string operator/(const std::string& relative) const { return folder_ / relative; }

    // Takes every free byte with one file, so that the next write that needs a block fails with ENOSPC.
    void fill();
    // Gives the space back.
    void makeRoom();

private:
    TemporaryFolder folder_{"vx-small-fs"};
    bool mounted_ = false;
};

}  // namespace platform::testing
