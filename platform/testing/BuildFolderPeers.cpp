// Compiled into the test binaries of vx_test(... BUILD_FOLDER_PEERS ...): lets the build folder's programs
// through the peer check before any test reads the installation settings. A source of the binary, not of
// a library, since nothing refers to the registration and a linker would drop it.
#include <gtest/gtest.h>

#include "platform/testing/PeerTesting.h"

namespace {

class AllowTheBuildFolder : public ::testing::Environment {
public:
    void SetUp() override { platform::testing::allowTestPeers(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new AllowTheBuildFolder);

}  // namespace
