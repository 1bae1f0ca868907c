// Test support: what a running process holds, as /proc shows it, so that a test can compare a service before,
// during and after an attack, and wait until it is back near where it was.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform::testing {

struct ProcessUsage {
    long residentKiB = 0;  // VmRSS
    long threads = 0;
    long descriptors = 0;

    std::string describe() const;
};

// One MiB in the unit of residentKiB.
inline constexpr long MiB = 1024;

// None once the process is gone.
std::optional<ProcessUsage> processUsage(pid_t pid);

// How far above its baseline a process may stay; a field left empty is not compared.
struct UsageSlack {
    std::optional<long> threads;
    std::optional<long> descriptors;
    std::optional<long> residentKiB;
};

// Waits (up to waitUntil's time-out) until the process holds no more than `baseline` plus `slack`; `after`
// gets the last usage seen. Fails, naming both, when it does not come back or is gone.
::testing::AssertionResult comesBackNear(pid_t pid, const ProcessUsage& baseline, const UsageSlack& slack,
                                         std::optional<ProcessUsage>& after);

}  // namespace platform::testing
