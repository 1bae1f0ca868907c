#include "platform/xpc/PeerCheck.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"

namespace platform::xpc {

namespace {

std::string resolved(const std::string& folder) {
    std::error_code ec;
    std::string path = std::filesystem::weakly_canonical(folder, ec).string();
    if (ec) path = std::filesystem::path(folder).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string executableOf(pid_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

}  // namespace

PeerRequirement::PeerRequirement(std::optional<std::vector<std::uint32_t>> userIds,
                                 const std::vector<std::string>& folders)
    : userIds_(std::move(userIds)) {
    for (const std::string& folder : folders)
        if (!folder.empty() && folder.front() == '/') folders_.push_back(resolved(folder));
}

const PeerRequirement& PeerRequirement::installation() {
    static const PeerRequirement requirement(installation::settings().peerUserIds,
                                             installation::settings().peerExecutableFolders);
    return requirement;
}

std::optional<std::string> PeerRequirement::refusal(const PeerCredentials& peer) const {
    if (userIds_ && std::find(userIds_->begin(), userIds_->end(), peer.userId) == userIds_->end())
        return std::string("its user is not allowed");
    if (peer.executablePath.empty()) {
        if (peer.userId == 0) return std::nullopt;
        return std::string("its executable cannot be read");
    }
    for (const std::string& folder : folders_) {
        if (folder == "/") return std::nullopt;
        if (peer.executablePath.size() > folder.size() + 1 && peer.executablePath.compare(0, folder.size(), folder) == 0 &&
            peer.executablePath[folder.size()] == '/')
            return std::nullopt;
    }
    return std::string("its executable is not below an allowed folder");
}

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return std::nullopt;
    return PeerCredentials{credentials.uid, credentials.pid, executableOf(credentials.pid)};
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
