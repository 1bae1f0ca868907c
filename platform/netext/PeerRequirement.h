// Stands in for the code-signature requirement that a macOS provider would demand of the processes that
// talk to it: here a peer of a Unix-domain socket is accepted when its user id and the folder of its
// executable are among the installation's (settings peerUserIds and peerExecutableFolders).
//
// Pure functions, safe on any thread. The credentials are those the kernel recorded when the peer
// connected (SO_PEERCRED); the executable is read from /proc/<pid>/exe at the time of the check.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::netext {

struct PeerCredentials {
    std::uint32_t uid = 0;
    pid_t pid = 0;
    // Absolute path of the peer's executable; empty when it could not be read.
    std::string executable;
};

struct PeerRequirement {
    std::vector<std::uint32_t> userIds;          // empty: any user
    std::vector<std::string> executableFolders;  // empty: any executable

    // The installation's requirement.
    static PeerRequirement installed();
};

// The credentials of the socket's peer; none when the socket has no peer credentials.
std::optional<PeerCredentials> peerCredentials(int socket);

// Why the peer does not meet the requirement; none when it does.
std::optional<std::string> peerRefusal(const PeerCredentials& peer, const PeerRequirement& requirement);

// The first step of every accept path: the refusal of the connected socket's peer, or none when it may talk.
std::optional<std::string> checkPeer(int socket, const PeerRequirement& requirement);

}  // namespace platform::netext
