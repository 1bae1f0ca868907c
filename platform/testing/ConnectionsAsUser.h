// Test support: Unix-socket connections, and sockets, made by another user. The tests run as root; a service that tells
// its peers apart by SO_PEERCRED must find a process of that user at the other end. A child process takes
// on the user (its group the same number, no supplementary groups), connects, hands the connected sockets
// back and lives on until the object goes, so that a service that looks at its peer's process
// (/proc/<pid>/exe) while accepting still finds it. The child runs this test program, forked, not exec'd.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::testing {

class ConnectionsAsUser {
public:
    // Opens `count` connections to the socket at `socketPath` as `user`. Throws std::runtime_error when the
    // child cannot become the user or a connection cannot be made.
    ConnectionsAsUser(const std::string& socketPath, uid_t user, int count = 1);
    ~ConnectionsAsUser();
    ConnectionsAsUser(const ConnectionsAsUser&) = delete;
    ConnectionsAsUser& operator=(const ConnectionsAsUser&) = delete;

    // The child that connected: the peer the service sees.
    pid_t pid() const { return pid_; }

    // The connected sockets; whoever takes one closes it. Those not taken are closed with the object.
    std::vector<int>& sockets() { return sockets_; }

private:
    void end();

    pid_t pid_ = -1;
    int control_ = -1;
    std::vector<int> sockets_;
};

// Sockets made by `user` (socket(2) in a child that has taken on the user, as above), handed back: the
// kernel then counts whatever this process does with them as that user's (the owner that netfilter reports
// for their packets). Throws std::runtime_error when the child cannot make them.
std::vector<int> socketsOfUser(uid_t user, int domain, int type, int count = 1);

}  // namespace platform::testing
