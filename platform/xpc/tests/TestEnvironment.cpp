// Test support: lets the test programs through the peer check. They run from the build folder, which no
// installation allows, so every test binary of this layer (and every child it starts) allows it, before
// anything reads the installation settings.
#include <gtest/gtest.h>

#include "platform/testing/PeerTesting.h"

namespace {

class AllowTheBuildFolder : public ::testing::Environment {
public:
    void SetUp() override { platform::testing::allowTestPeers(VX_BINARY_DIR); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new AllowTheBuildFolder);

}  // namespace
