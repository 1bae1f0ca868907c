// Test support of the mock back ends: the ticks' interval, shortened by tests that would otherwise wait
// 5 seconds per tick. Never called by the libraries themselves.
#pragma once

#include "platform/dispatch/Queue.h"

namespace kestrane::lib_mock::testing {

// For the timers that mocks start from now on.
void setTickInterval(platform::dispatch::Duration interval);

}  // namespace kestrane::lib_mock::testing
