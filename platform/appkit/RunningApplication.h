// Stands in for NSRunningApplication: one application process as the workspace reports it.
// A plain value; safe to copy between threads.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::appkit {

struct RunningApplication {
    pid_t processIdentifier = 0;
    // The path of the process's executable.
    std::string executablePath;
    // The path of the application bundle ("X.app") that holds the executable; nullopt for a process that
    // does not run from a bundle.
    std::optional<std::string> bundleURL;
};

// The bundle that an executable at this path belongs to: the innermost "X.app" whose Contents/MacOS/ folder
// holds it. nullopt when the path lies in no bundle.
std::optional<std::string> bundlePathForExecutable(std::string_view executablePath);

}  // namespace platform::appkit
