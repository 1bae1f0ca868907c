// A GoogleTest main that runs the whole binary under a fresh temporary system root (RootedTests.h).
#include "platform/testing/RootedTests.h"

int main(int argc, char** argv) { return platform::testing::runRootedTests(argc, argv); }
