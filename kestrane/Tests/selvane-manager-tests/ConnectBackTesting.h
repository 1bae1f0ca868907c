// Test support for the connect-back design (platform/testing/ConnectBackTesting.h) bound to the extension's
// client, as the tests of the XPC ends, of the client registry and of the running extension use it.
#pragma once

#include <chrono>

#include "kestrane/Sources/selvane-manager/SelvaneClient.h"
#include "platform/testing/ConnectBackTesting.h"
#include "platform/testing/Trace.h"
#include "platform/testing/WaitUntil.h"

namespace selvane_manager::testing {

using namespace std::chrono_literals;

using Trace = platform::testing::Trace;
using RecordingClient = platform::testing::RecordingClient<SelvaneTag>;
using ConnectOutcomes = platform::testing::ConnectOutcomes<SelvaneClient>;
using platform::testing::executeAndWait;
using platform::testing::initializeAndWait;

// Waits until the client holds a connection that the extension opened back.
inline bool waitForConnectionFromExtension(const SelvaneClient& client, std::chrono::milliseconds timeout = 10s) {
    return platform::testing::waitUntil([&] { return client.connectionFromExtension() != nullptr; }, timeout);
}

}  // namespace selvane_manager::testing
