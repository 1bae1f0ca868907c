// Stands in for NSRunningApplication: one application process as the workspace reports it.
// A plain value; safe to copy between threads.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::appkit {

struct RunningApplication {
    pid_t processIdentifier = 0;
    // The path of the process's executable.
    std::string executablePath;
    // The path of the bundle that holds the executable (platform/process/ExecutableBundle.h); nullopt for a
    // process that does not run from a bundle.
    std::optional<std::string> bundleURL;
};

}  // namespace platform::appkit
