// The peer check: stands in for the code-signing requirement that an NSXPC listener and connection set
// (setCodeSigningRequirement:, or an audit-token check in shouldAcceptNewConnection). A macOS build maps a
// PeerRequirement to a code-signing requirement string and PeerCredentials to the connection's audit token.
//
// Here a peer is the process at the other end of a Unix socket, known by SO_PEERCRED (user id and process
// id) and the executable of that process (/proc/<pid>/exe). It must run as one of the allowed users and
// from an executable below one of the allowed folders. A process of another user hides its executable from
// a process that is not root; such a peer is refused, unless it runs as root and root is allowed: nothing
// that a root peer's executable could tell would hold it back, so the user id decides.
//
// Everything here is safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::xpc {

struct PeerCredentials {
    uid_t userId = 0;
    pid_t processId = 0;
    // Empty when it could not be read.
    std::string executablePath;
};

class PeerRequirement {
public:
    // nullopt user ids: any user. Folders are taken as absolute paths; their symbolic links are resolved
    // here, as the kernel reports executables with theirs resolved.
    PeerRequirement(std::optional<std::vector<std::uint32_t>> userIds, const std::vector<std::string>& folders);

    // The installation's requirement (VX_PEER_USER_IDS, VX_PEER_EXECUTABLE_FOLDERS).
    static const PeerRequirement& installation();

    // Why the peer is refused; nullopt when it meets the requirement.
    std::optional<std::string> refusal(const PeerCredentials& peer) const;

private:
    std::optional<std::vector<std::uint32_t>> userIds_;
    std::vector<std::string> folders_;  // resolved, without a trailing "/"
};

// The credentials of the peer of a connected Unix socket; nullopt when the kernel has none.
std::optional<PeerCredentials> peerCredentials(int socket);

// Checks the peer of a connected socket. A refused peer gets one log line that names it and says where
// (`place`, e.g. "mach service \"x\"") and why.
std::optional<PeerCredentials> checkPeer(int socket, const PeerRequirement& requirement, std::string_view place);

}  // namespace platform::xpc
