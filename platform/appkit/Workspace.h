// Stands in for NSWorkspace.shared.
//
// runningApplications() lists the processes that run from an application bundle: on Linux a process whose
// executable (/proc/<pid>/exe) lies at "X.app/Contents/MacOS/..." runs application X.app. Processes of
// other users are included where /proc lets this process see them. Every call reads /proc afresh, so the
// answer is never stale, and all calls are safe from any thread at once.
//
// A macOS build maps Workspace::shared() to NSWorkspace.sharedWorkspace and runningApplications() to its
// property of that name.
#pragma once

#include <vector>

#include "platform/appkit/RunningApplication.h"

namespace platform::appkit {

class Workspace {
public:
    static Workspace& shared();

    // The running applications: only processes that run from a bundle, so each has a bundle URL.
    std::vector<RunningApplication> runningApplications() const;

private:
    Workspace() = default;
};

}  // namespace platform::appkit
