// Test support: the daemon's client as the tests use it (platform/testing/ConnectBackTesting.h): it serves
// an object that records every event, and records the outcomes of its connects.
#pragma once

#include "draskel/Sources/daemon-manager/DaemonClient.h"
#include "platform/testing/ConnectBackTesting.h"
#include "platform/testing/Trace.h"

namespace daemon_manager::testing {

using Trace = platform::testing::Trace;
using TestClient = platform::testing::ConnectBackTestClient<DaemonClient>;

}  // namespace daemon_manager::testing
