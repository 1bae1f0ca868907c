#include "kestrane/Sources/util/ApplicationPaths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/installation/InstallationSettings.h"
#include "kestrane/Sources/util/CanonicalEquivalence.h"
#include "platform/log/Log.h"

namespace kestrane::util {

namespace {

using platform::installation::underSystemRoot;

std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (auto p : pieces) out += p;
    return out;
}

std::optional<std::string> localApplicationSupport() {
    std::string folder = underSystemRoot("/Library/Application Support");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) {
        platform::log::nslog("Cannot find or create the Application Support folder " + folder + ": " +
                             (ec ? ec.message() : std::string("not a folder")));
        return std::nullopt;
    }
    return folder;
}

std::optional<std::string> underSupport(std::string_view name, std::initializer_list<std::string_view> tail) {
    auto s = supportDirectoryPath(name);
    if (!s) return std::nullopt;
    for (auto t : tail) *s += t;
    return s;
}

// Splits into components, the first of an absolute path being "/", with "." and ".." and repeated separators
// taken out.
std::vector<std::string> standardComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string piece = path.substr(i, j - i);
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        i = j + 1;
    }
    return parts;
}

std::string joinAbsolute(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += "/" + parts[i];
    return out.empty() ? "/" : out;
}

// Standardises and resolves the symbolic links of the part of the path that exists; what does not exist
// stays as written, as a file URL's link resolution does.
std::vector<std::string> resolvedComponents(std::string_view path) {
    std::string absolute(path);
    if (absolute.empty() || absolute.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + absolute;
    }
    std::vector<std::string> parts = standardComponents(absolute);
    for (int hops = 0; hops < 40; ++hops) {
        bool changed = false;
        for (size_t i = 1; i <= parts.size(); ++i) {
            std::string prefix = joinAbsolute(parts, i);
            struct stat st {};
            if (::lstat(prefix.c_str(), &st) != 0) break;
            if (!S_ISLNK(st.st_mode)) continue;
            char target[PATH_MAX];
            ssize_t n = ::readlink(prefix.c_str(), target, sizeof target - 1);
            if (n < 0) break;
            std::string link(target, static_cast<size_t>(n));
            std::string rest;
            for (size_t k = i; k < parts.size(); ++k) rest += "/" + parts[k];
            std::string base = link.front() == '/' ? link : joinAbsolute(parts, i - 1) + "/" + link;
            parts = standardComponents(base + rest);
            changed = true;
            break;
        }
        if (!changed) break;
    }
    parts.insert(parts.begin(), "/");
    return parts;
}

}  // namespace

std::optional<std::string> supportDirectoryPath(std::string_view name) {
    auto folder = localApplicationSupport();
    if (!folder) return std::nullopt;
    return *folder + "/" + std::string(name);
}

std::optional<std::string> secureDataStorePath(std::string_view name) { return underSupport(name, {"/SecureDataStore"}); }
std::optional<std::string> applicationBackupPath(std::string_view name) { return underSupport(name, {"/SafetyBackup.app"}); }
std::optional<std::string> bundledUninstallMonitorPath(std::string_view name) {
    return underSupport(name, {"/SafetyBackup.app", "/Contents/Resources/uninstall-monitor.plist"});
}
std::optional<std::string> updatesTempPath(std::string_view name) { return underSupport(name, {"/tmp_update"}); }
std::optional<std::string> pendingUpdatePath(std::string_view name) {
    return underSupport(name, {"/tmp_update", "/", name, ".app"});
}

std::string applicationPath(std::string_view name) { return underSystemRoot(cat({"/Applications/", name, ".app"})); }
std::string daemonsPath(std::string_view name) {
    return underSystemRoot(cat({"/Applications/", name, ".app/Contents/Helpers/", name, ".app/Contents/Daemons"}));
}
std::string deployedUninstallMonitorPath(std::string_view name) {
    return underSystemRoot(cat({"/Library/LaunchAgents/", name, " Uninstall Monitor.plist"}));
}
std::string triskPluginPathInApplication(std::string_view name) {
    return underSystemRoot(
        cat({"/Applications/", name, ".app/Contents/Helpers/Orvessa Secure Browser Plugins/trisk-plugin.crx"}));
}

std::string orvessaBrowserSupportDirectoryPath() {
    return underSystemRoot("/Library/Application Support/Orvessa Secure Browser");
}
std::string orvessaBrowserExtensionsDirectoryPath() {
    return underSystemRoot("/Library/Application Support/Orvessa Secure Browser/External Extensions");
}
std::string triskPluginPathInOrvessaBrowserSupportDirectory() {
    return underSystemRoot("/Library/Application Support/Orvessa Secure Browser/External Extensions/trisk-plugin.crx");
}
std::string triskPluginUpdatePathInOrvessaBrowserSupportDirectory() {
    return underSystemRoot(
        "/Library/Application Support/Orvessa Secure Browser/External Extensions/trisk-plugin-update.crx");
}

bool pathHasAncestor(std::string_view maybeChild, std::string_view maybeAncestor) {
    auto child = resolvedComponents(maybeChild);
    auto ancestor = resolvedComponents(maybeAncestor);
    if (ancestor.size() >= child.size()) return false;
    for (size_t i = 0; i < ancestor.size(); ++i)
        if (!canonicallyEquivalent(ancestor[i], child[i])) return false;
    return true;
}

bool isInAppplications(std::string_view path) {
    return pathHasAncestor(path, underSystemRoot("/Applications/"));
}

}  // namespace kestrane::util
