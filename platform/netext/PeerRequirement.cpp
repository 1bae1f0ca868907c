/*
 * Decides whether the peer of a connected Unix-domain socket may talk. peerCredentials reads the
 * uid and pid that the kernel recorded for the peer, then the executable path from /proc.
 * peerRefusal checks the user ids first and the executable folders second. checkPeer chains the
 * two. Folders are made canonical before they are compared, so a folder named through a symbolic
 * link matches the resolved path that /proc gives. Each refusal is a readable sentence that starts
 * by describing the peer.
 */
#include "platform/netext/PeerRequirement.h"

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>

#include "platform/installation/InstallationSettings.h"

namespace platform::netext {

namespace {

// A folder's canonical form, so that a folder reached through a symbolic link still matches the resolved
// executable path that /proc reports.
std::string canonicalFolder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(folder, ec);
    // When the folder cannot be resolved, its lexically normalized form is compared instead.
    if (ec) p = std::filesystem::path(folder).lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool liesIn(const std::string& executable, const std::string& folder) {
    std::string f = canonicalFolder(folder);
    // The general test below would need a second '/' right after "/", so the root folder instead
    // takes any absolute path longer than "/".
    if (f == "/") return executable.size() > 1 && executable.front() == '/';
    // A '/' must follow the folder and at least one character must follow that. So
    // "/Applications/Acme" does not match "/Applications/Acme.app/Contents/MacOS/Acme", and a
    // folder equal to the executable's own path does not match either.
    return executable.size() > f.size() + 1 && executable.compare(0, f.size(), f) == 0 && executable[f.size()] == '/';
}

std::string describe(const PeerCredentials& peer) {
    return "pid " + std::to_string(peer.pid) + ", uid " + std::to_string(peer.uid) + ", executable " +
           (peer.executable.empty() ? std::string("unknown") : peer.executable);
}

}  // namespace

PeerRequirement PeerRequirement::installed() {
    const auto& s = installation::settings();
    return {s.peerUserIds, s.peerExecutableFolders};
}

std::optional<PeerCredentials> peerCredentials(int socket) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    // A short answer is treated like a failure, so no partly filled ucred is used.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return std::nullopt;
    PeerCredentials peer;
    peer.uid = cred.uid;
    peer.pid = cred.pid;
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(cred.pid) + "/exe", ec).string();
    // A replaced or removed executable no longer proves anything about the peer.
    if (!ec && !exe.empty() && exe.front() == '/' && exe.find(" (deleted)") == std::string::npos) peer.executable = exe;
    return peer;
}

std::optional<std::string> peerRefusal(const PeerCredentials& peer, const PeerRequirement& requirement) {
    const auto& ids = requirement.userIds;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), peer.uid) == ids.end())
        return "peer (" + describe(peer) + ") runs as a user that is not allowed";
    // With no folders listed, the executable does not matter, so an unreadable path is only
    // refused when folders are required.
    if (requirement.executableFolders.empty()) return std::nullopt;
    if (peer.executable.empty()) return "peer (" + describe(peer) + ") has no executable that could be checked";
    for (const auto& folder : requirement.executableFolders)
        if (liesIn(peer.executable, folder)) return std::nullopt;
    return "peer (" + describe(peer) + ") runs from outside the allowed folders";
}

std::optional<std::string> checkPeer(int socket, const PeerRequirement& requirement) {
    auto peer = peerCredentials(socket);
    if (!peer) return std::string("peer credentials could not be read");
    return peerRefusal(*peer, requirement);
}

}  // namespace platform::netext
