// A GoogleTest main that runs the whole binary in a network namespace of its own with only loopback up
// (NetworkNamespace.h), under a fresh temporary system root (RootedTests.h).
#include "platform/testing/NetworkNamespace.h"
#include "platform/testing/RootedTests.h"

int main(int argc, char** argv) {
    platform::testing::enterOwnNetworkNamespace();
    return platform::testing::runRootedTests(argc, argv);
}
