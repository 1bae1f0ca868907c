// Test support: runs a GoogleTest binary's tests under a fresh temporary system root, set before anything
// reads the installation settings, so that no test ever writes to the machine's real "/Library" or
// "/Applications". The test mains call it (RootedMain.cpp, NetworkNamespaceMain.cpp).
#pragma once

namespace platform::testing {

// Initialises GoogleTest, runs every selected test and returns the binary's exit status.
int runRootedTests(int argc, char** argv);

}  // namespace platform::testing
