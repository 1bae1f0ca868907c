/*
 * Puts the peer settings in the environment: the build folder plus any extra folders as a colon
 * list, and, unless it runs as root with no extra users, a comma list of root, the current user
 * and the extras.
 */
#include "platform/testing/PeerTesting.h"

#include <stdlib.h>
#include <unistd.h>

namespace platform::testing {

void allowTestPeers(const std::vector<std::string>& moreFolders, const std::vector<uid_t>& moreUsers) {
    std::string folders = VX_BINARY_DIR;
    for (const std::string& folder : moreFolders) folders += ":" + folder;
    ::setenv("VX_PEER_EXECUTABLE_FOLDERS", folders.c_str(), 1);
    if (::getuid() == 0 && moreUsers.empty()) return;
    std::string users = "0," + std::to_string(::getuid());
    for (uid_t user : moreUsers) users += "," + std::to_string(user);
    ::setenv("VX_PEER_USER_IDS", users.c_str(), 1);
}

}  // namespace platform::testing
