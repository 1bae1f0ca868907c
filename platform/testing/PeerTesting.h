// Test support: lets the test programs through the peer check, in this process and in every process it
// starts (they inherit the environment). The test programs run from the build folder, which no
// installation allows, and as whoever runs the tests, who is root in CI but need not be. A test binary
// asks for it with vx_test(... BUILD_FOLDER_PEERS ...); a benchmark or a test that allows more calls
// allowTestPeers itself.
//
// Call before anything reads the installation settings: from a GoogleTest environment's SetUp, or before
// main. Not thread-safe (it sets environment variables).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::testing {

// Allows programs below the build folder and `moreFolders`. Peers must still run as root or as a member
// of the installation's peer group, unless the tests run as another user or `moreUsers` names users that
// tests run peers as: then root, the test's own user and those are listed explicitly.
void allowTestPeers(const std::vector<std::string>& moreFolders = {}, const std::vector<uid_t>& moreUsers = {});

}  // namespace platform::testing
