// A GoogleTest main that runs the whole binary under a fresh temporary system root, set before anything
// reads the installation settings, so no test ever writes to the machine's real "/Library" or "/Applications".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "platform/testing/TemporaryFolder.h"

namespace platform::testing {

namespace {
std::unique_ptr<TemporaryFolder>& rootFolder() {
    static std::unique_ptr<TemporaryFolder> root;
    return root;
}
std::string& rootPath() {
    static std::string path;
    return path;
}
}  // namespace

const std::string& testSystemRoot() { return rootPath(); }

}  // namespace platform::testing

int main(int argc, char** argv) {
    using namespace platform::testing;
    // A test that runs this binary again for a second process hands its root down in VX_TEST_SYSTEM_ROOT.
    if (const char* inherited = ::getenv("VX_TEST_SYSTEM_ROOT")) {
        rootPath() = inherited;
    } else {
        rootFolder() = std::make_unique<TemporaryFolder>("vx-root");
        rootPath() = rootFolder()->path();
    }
    ::setenv("VX_SYSTEM_ROOT", rootPath().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    rootFolder().reset();
    return status;
}
