// Test support: waiting for what nothing announces (another process's memory and threads, a socket's queue,
// a file that another process writes) by looking again every few milliseconds, up to a time-out.
#pragma once

#include <chrono>
#include <functional>

namespace platform::testing {

// False when time ran out before the condition held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace platform::testing
