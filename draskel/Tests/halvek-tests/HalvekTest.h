// Test support: a fixture that runs Halvek from its bundle in the build tree, in a system root of its own
// inside the test binary's, with the XPC folder of the test process so that the test's clients reach it.
// Every daemon gets an update server address on which nothing listens, so no update reaches the network.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "draskel/Sources/draskel-api/Command.h"
#include "draskel/Sources/draskel-api/Events.h"
#include "draskel/Tests/daemon-manager-tests/TestClient.h"
#include "draskel/Tests/halvek-tests/HalvekProcess.h"

namespace halvek::testing {

using daemon_manager::testing::TestClient;

inline const std::string kBundle = VX_HALVEK_BUNDLE;
inline const std::string kMachService = VX_HALVEK_MACH_SERVICE;
inline const std::string kLaunchLabel = VX_HALVEK_LAUNCH_LABEL;

class HalvekTest : public ::testing::Test {
public:
    static std::string commands(const std::vector<draskel_api::Command>& list);
    static std::string stateEvent(bool isScanning, bool nativeServiceAvailable);
    static std::string blockedEvent(const std::string& description, const std::string& reason);

protected:
    void SetUp() override;

    // The daemon's environment: its root, the test's XPC folder, the build folder as the only place its
    // peers may run from, an update address that refuses at once; `extra` entries win.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
    // Starts a daemon and waits until it serves ("Waiting...").
    std::unique_ptr<HalvekProcess> start(const std::vector<std::string>& extra = {});
    std::unique_ptr<HalvekProcess> startWith(HalvekProcess::Options options);

    // A client connected to the daemon.
    std::unique_ptr<TestClient> connectedClient();

    // Stores the daemon's state as a run before this one would have left it.
    void storeState(bool isScanning, bool nativeServiceAvailable) const;
    // A copy of the build's bundle where the installer would place it in this test's root, made writable
    // for tests that change it; or in the folder `under` instead.
    std::string copyOfBundle(const std::string& under = "") const;

    std::string signaturesFolder() const;
    void writeSignatures(const std::string& lines) const;

    // This test's system root for the daemon.
    std::string root;
};

inline std::string activateCommand() {
    return HalvekTest::commands({draskel_api::commandFrom(draskel_api::ActivateNativeServicePayload{})});
}
inline std::string startScanningCommand() {
    return HalvekTest::commands({draskel_api::commandFrom(draskel_api::StartScanningPayload{})});
}
inline std::string stopScanningCommand() {
    return HalvekTest::commands({draskel_api::commandFrom(draskel_api::StopScanningPayload{})});
}

}  // namespace halvek::testing
