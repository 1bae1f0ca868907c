// Test support: what a running process holds, as /proc shows it, so that a test can compare a service before,
// during and after an attack, and wait until it is back near where it was.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::testing {

struct ProcessUsage {
    long residentKiB = 0;  // VmRSS
    long threads = 0;
    long descriptors = 0;

    std::string describe() const;
};

// None once the process is gone.
std::optional<ProcessUsage> processUsage(pid_t pid);

}  // namespace platform::testing
