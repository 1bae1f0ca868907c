#include "platform/testing/RootedTests.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "platform/testing/TemporaryFolder.h"

namespace platform::testing {

namespace {
std::string& rootPath() {
    static std::string path;
    return path;
}
}  // namespace

const std::string& testSystemRoot() { return rootPath(); }

int runRootedTests(int argc, char** argv) {
    std::unique_ptr<TemporaryFolder> rootFolder;
    // A test that runs this binary again for a second process hands its root down in VX_TEST_SYSTEM_ROOT.
    if (const char* inherited = ::getenv("VX_TEST_SYSTEM_ROOT")) {
        rootPath() = inherited;
    } else {
        rootFolder = std::make_unique<TemporaryFolder>("vx-root");
        rootPath() = rootFolder->path();
    }
    ::setenv("VX_SYSTEM_ROOT", rootPath().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace platform::testing
