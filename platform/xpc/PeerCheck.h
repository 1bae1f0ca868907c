// The peer check: stands in for the code-signing requirement that an NSXPC listener and connection set
// (setCodeSigningRequirement:, or an audit-token check in shouldAcceptNewConnection). A macOS build maps
// a PeerRequirement to a code-signing requirement string and PeerCredentials to the connection's audit
// token.
//
// Here a peer is the process at the other end of a Unix socket, known by SO_PEERCRED (user, group and
// process id, fixed when the socket connected), SO_PEERGROUPS and the executable of that process
// (/proc/<pid>/exe). It passes when:
//   - its user is allowed: by default root and the processes that run with one group (primary or
//     supplementary), else the listed users, or every user when the installation says so;
//   - its executable lies below an allowed folder, and is the very file (device and inode) that this
//     process finds at that path in its own view of the file system: a peer in another mount namespace
//     that put its own file at an allowed path is refused;
//   - nobody but root or this process's user can change that file or put another in its place: it and
//     every folder from it up to the allowed folder belong to one of them and are writable by neither
//     group nor others.
// A process of another user hides its executable from a process that is not root; such a peer is
// refused, unless it runs as root and root is allowed: nothing that a root peer's executable could tell
// would hold it back, so the user decides.
//
// What it cannot tell (Linux has no code signature to ask): a peer that execs another program after it
// connected, or hands its socket to another process, is judged by the program it ran when it was checked;
// a process of an allowed user that another process of the same user controls (ptrace, LD_PRELOAD) runs
// the allowed file with foreign code. The user rule is what holds in those cases.
//
// Everything here is safe from any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/FileIdentity.h"

namespace platform::xpc {

using posix::FileIdentity;

struct PeerCredentials {
    uid_t userId = 0;
    pid_t processId = 0;
    // Empty when it could not be read.
    std::string executablePath;
    // The groups the process ran with when it connected: its primary group first.
    std::vector<gid_t> groupIds;
    // The file the process runs; nullopt when it could not be read.
    std::optional<FileIdentity> executable;
};

// Who may be a peer, by the user and groups its process runs with.
class PeerUsers {
public:
    static PeerUsers anyUser();
    // Exactly these users (an empty list: nobody).
    static PeerUsers listed(std::vector<std::uint32_t> userIds);
    // Root, and every process that runs with the named group. The name is looked up at each check, so a
    // group made later counts; an empty name or a group that does not exist allows root alone.
    static PeerUsers rootAndGroup(std::string group);
    // The installation's choice (VX_PEER_USER_IDS, VX_PEER_GROUP).
    static PeerUsers installation();

    // Why a process of this user and these groups is refused; nullopt when it is allowed.
    std::optional<std::string> refusal(uid_t userId, const std::vector<gid_t>& groupIds) const;

private:
    enum class Kind { any, listed, rootAndGroup };
    Kind kind_ = Kind::rootAndGroup;
    std::vector<std::uint32_t> userIds_;
    std::string group_;
};

class PeerRequirement {
public:
    // Folders are taken as absolute paths; their symbolic links are resolved here, as the kernel reports
    // executables with theirs resolved. `serviceUser` is the user besides root who may own the
    // executable and its folders: the user this process runs as.
    PeerRequirement(PeerUsers users, const std::vector<std::string>& folders, uid_t serviceUser = ::geteuid());

    // The installation's requirement (VX_PEER_USER_IDS, VX_PEER_GROUP, VX_PEER_EXECUTABLE_FOLDERS).
    static const PeerRequirement& installation();

    // Why the peer is refused; nullopt when it meets the requirement. Looks at the file system.
    std::optional<std::string> refusal(const PeerCredentials& peer) const;

private:
    std::optional<std::string> executableRefusal(const PeerCredentials& peer, const std::string& folder) const;

    PeerUsers users_;
    std::vector<std::string> folders_;  // resolved, without a trailing "/"
    uid_t serviceUser_;
};

// The credentials of the peer of a connected Unix socket; nullopt when the kernel has none. Where the
// kernel hands out a process descriptor for the peer (Linux 6.5), the executable is read only while that
// very process still lives, so a process id reused meanwhile is never taken for it.
std::optional<PeerCredentials> peerCredentials(int socket);

// Checks the peer of a connected socket. A refused peer gets one log line that names it and says where
// (`place`, e.g. "mach service \"x\"") and why.
std::optional<PeerCredentials> checkPeer(int socket, const PeerRequirement& requirement, std::string_view place);

}  // namespace platform::xpc
