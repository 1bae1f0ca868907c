/*
 * Judges the process at the other end of a connected Unix socket. peerCredentials gathers its
 * user, process id and groups, and, when it can read them, the identity and kernel-reported path
 * of its executable. PeerRequirement::refusal then applies PeerUsers to the user and groups and
 * requires the executable to lie below one of the resolved folders; executableRefusal checks that
 * file and each folder up to the allowed one. checkPeer joins the two and logs every refusal. The
 * installation's requirement is built once and shared by all callers.
 */
#include "platform/xpc/PeerCheck.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/process/Executable.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older headers lack it
#endif

namespace platform::xpc {

namespace {

using posix::FileDescriptor;

// Resolves links so that folders compare with the kernel-reported executable paths. When that
// fails it normalizes the path lexically instead. Trailing slashes are dropped, so "/opt/vx/" and
// "/opt/vx" both become "/opt/vx", while "/" stays "/".
std::string resolved(const std::string& folder) {
    std::error_code ec;
    std::string path = std::filesystem::weakly_canonical(folder, ec).string();
    if (ec) path = std::filesystem::path(folder).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The group's id, looked up now; nullopt when there is no such group.
std::optional<gid_t> groupNamed(const std::string& name) {
    if (name.empty()) return std::nullopt;
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(4096);
    for (;;) {
        int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // Doubles from 4096 bytes on ERANGE; once the buffer reaches 1 MiB, a further ERANGE ends
        // in nullopt.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found) return std::nullopt;
        return found->gr_gid;
    }
}

// Puts the primary group first, then the supplementary list from SO_PEERGROUPS, read into room for
// 64 ids and grown on ERANGE. Any other failure yields the primary group alone.
std::vector<gid_t> peerGroups(int socket, gid_t primary) {
    std::vector<gid_t> groups{primary};
    std::vector<gid_t> supplementary(64);
    for (;;) {
        socklen_t length = static_cast<socklen_t>(supplementary.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, supplementary.data(), &length) == 0) {
            supplementary.resize(length / sizeof(gid_t));
            groups.insert(groups.end(), supplementary.begin(), supplementary.end());
            return groups;
        }
        // The kernel says how much it needs.
        if (errno != ERANGE || length <= supplementary.size() * sizeof(gid_t)) return groups;
        // The loop goes on only while the kernel asks for more room than the last try gave, so it
        // cannot repeat at the same size.
        supplementary.resize(length / sizeof(gid_t));
    }
}

std::string describe(int error) { return std::error_code(error, std::generic_category()).message(); }

bool writableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

PeerUsers PeerUsers::anyUser() {
    PeerUsers users;
    users.kind_ = Kind::any;
    return users;
}

PeerUsers PeerUsers::listed(std::vector<std::uint32_t> userIds) {
    PeerUsers users;
    users.kind_ = Kind::listed;
    users.userIds_ = std::move(userIds);
    return users;
}

PeerUsers PeerUsers::rootAndGroup(std::string group) {
    PeerUsers users;
    users.kind_ = Kind::rootAndGroup;
    users.group_ = std::move(group);
    return users;
}

PeerUsers PeerUsers::installation() {
    const installation::Settings& settings = installation::settings();
    if (settings.peerAnyUser) return anyUser();
    if (settings.peerUserIds) return listed(*settings.peerUserIds);
    return rootAndGroup(settings.peerGroup);
}

std::optional<std::string> PeerUsers::refusal(uid_t userId, const std::vector<gid_t>& groupIds) const {
    switch (kind_) {
        case Kind::any:
            return std::nullopt;
        case Kind::listed:
            if (std::find(userIds_.begin(), userIds_.end(), userId) != userIds_.end()) return std::nullopt;
            return std::string("its user is not allowed");
        case Kind::rootAndGroup: {
            // Root passes before the group is looked up. The lookup runs at each check, so a group
            // made later counts.
            if (userId == 0) return std::nullopt;
            std::optional<gid_t> group = groupNamed(group_);
            if (group && std::find(groupIds.begin(), groupIds.end(), *group) != groupIds.end()) return std::nullopt;
            if (group_.empty()) return std::string("its user is not root");
            return "its user is neither root nor running with the group \"" + group_ + "\"" +
                   (group ? "" : " (there is no such group)");
        }
    }
    return std::string("its user is not allowed");
}

PeerRequirement::PeerRequirement(PeerUsers users, const std::vector<std::string>& folders, uid_t serviceUser)
    : users_(std::move(users)), serviceUser_(serviceUser) {
    // Empty and relative folders are dropped without a word. With no folder left, only root peers
    // whose executable cannot be read pass.
    for (const std::string& folder : folders)
        if (!folder.empty() && folder.front() == '/') folders_.push_back(resolved(folder));
}

// A function-local static: it is built from the settings on the first call, its initialization is
// safe across threads, and it is not rebuilt if the settings change later.
const PeerRequirement& PeerRequirement::installation() {
    static const PeerRequirement requirement(PeerUsers::installation(),
                                             installation::settings().peerExecutableFolders);
    return requirement;
}

std::optional<std::string> PeerRequirement::refusal(const PeerCredentials& peer) const {
    if (auto why = users_.refusal(peer.userId, peer.groupIds)) return why;
    // An unreadable executable excuses only root, and only after the user rule has let it through.
    if (peer.executablePath.empty() || !peer.executable) {
        if (peer.userId == 0) return std::nullopt;
        return std::string("its executable cannot be read");
    }
    const std::string& path = peer.executablePath;
    for (const std::string& folder : folders_) {
        // With the folder "/opt/vx", "/opt/vx/bin/a" is below it, while "/opt/vx" itself and
        // "/opt/vxy/a" are not; "/" takes every absolute path except "/" itself.
        const bool below = folder == "/" ? path.size() > 1 && path.front() == '/'
                                         : path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
                                               path[folder.size()] == '/';
        // The first folder that holds the path decides; a refusal there is final even if a later
        // folder would also hold the path.
        if (below) return executableRefusal(peer, folder);
    }
    return std::string("its executable is not below an allowed folder");
}

std::optional<std::string> PeerRequirement::executableRefusal(const PeerCredentials& peer,
                                                              const std::string& folder) const {
    const std::string& path = peer.executablePath;
    // The path as this process resolves it: a peer in another mount namespace may run another file there.
    struct stat st {};
    // lstat judges a symbolic link at the path by itself, so the link's identity differs from the
    // running file and the peer is refused.
    if (::lstat(path.c_str(), &st) != 0)
        return "its executable is not at " + path + " in this service's view of the file system: " + describe(errno);
    if (FileIdentity{st.st_dev, st.st_ino} != *peer.executable)
        return "its executable is not the file at " + path + " in this service's view of the file system";
    auto changeable = [this](const std::string& where, const struct stat& status) -> std::optional<std::string> {
        if (status.st_uid != 0 && status.st_uid != serviceUser_)
            return where + " belongs to user " + std::to_string(status.st_uid);
        if (writableByOthers(status)) return where + " is writable by group or others";
        return std::nullopt;
    };
    if (auto why = changeable(path, st)) return why;
    // Whoever can change a folder on the way can put another file at the path.
    std::string current = path;
    // Checks each folder from the executable's own up to the allowed folder, that one included.
    // For "/opt/vx/bin/a" below "/opt/vx" it checks "/opt/vx/bin", then "/opt/vx"; folders above
    // the allowed one are not looked at.
    while (current != folder) {
        const size_t slash = current.rfind('/');
        current = slash == 0 ? std::string("/") : current.substr(0, slash);
        if (::lstat(current.c_str(), &st) != 0) return current + " cannot be read: " + describe(errno);
        if (!S_ISDIR(st.st_mode)) return current + " is not a folder";
        if (auto why = changeable(current, st)) return why;
        if (current == "/") break;
    }
    return std::nullopt;
}

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return std::nullopt;
    // The executable fields stay empty until they are read, so a peer whose executable cannot be
    // read still comes back, for the user rule to judge.
    PeerCredentials peer{credentials.uid, credentials.pid, {}, peerGroups(socket, credentials.gid), std::nullopt};

    int pidfdNumber = -1;
    length = sizeof pidfdNumber;
    FileDescriptor pidfd;
    // Without the option, getsockopt fails and pidfd stays empty, so the executable is read
    // without the check that the connected process still lives.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfdNumber, &length) == 0) pidfd.reset(pidfdNumber);
    // The process id could have been reused by another process since the connect, unless the connected
    // process still runs once its executable has been read.
    std::optional<process::Executable> executable = process::executableOf(credentials.pid, pidfd.get());
    if (!executable) return peer;
    // As the kernel reports it, so that a removed executable is never judged by the file that took its name.
    peer.executablePath = executable->reportedPath();
    peer.executable = executable->file;
    return peer;
}

std::optional<PeerCredentials> checkPeer(int socket, const PeerRequirement& requirement, std::string_view place) {
    std::optional<PeerCredentials> peer = peerCredentials(socket);
    if (!peer) {
        log::nslog("xpc: refused a peer on " + std::string(place) + ": it has no credentials");
        return std::nullopt;
    }
    if (auto why = requirement.refusal(*peer)) {
        log::nslog("xpc: refused peer pid " + std::to_string(peer->processId) + " uid " +
                   std::to_string(peer->userId) + " executable \"" + peer->executablePath + "\" on " +
                   std::string(place) + ": " + *why);
        return std::nullopt;
    }
    return peer;
}

}  // namespace platform::xpc
