// A GoogleTest main that runs the whole binary in a mount namespace of its own (MountNamespace.h), under a
// fresh temporary system root (RootedTests.h).
#include "platform/testing/MountNamespace.h"
#include "platform/testing/RootedTests.h"

int main(int argc, char** argv) {
    platform::testing::enterOwnMountNamespace();
    return platform::testing::runRootedTests(argc, argv);
}
