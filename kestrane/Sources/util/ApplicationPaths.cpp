/*
 * Builds the file-system paths the application uses for its support folders, update work area,
 * installed bundles, launch definitions and browser-plugin locations, plus a check of whether one
 * path lies beneath another. Paths under the local Application Support folder depend on that
 * folder existing or being creatable, so they come back as optionals and are absent when it cannot
 * be had. Most other absolute paths go through underSystemRoot, while the update-work paths are
 * built from whatever temporary folder the caller passes in.
 */
#include "kestrane/Sources/util/ApplicationPaths.h"

#include <filesystem>
#include <system_error>

#include "kestrane/Sources/util/CanonicalEquivalence.h"
#include "platform/files/FolderTree.h"
#include "platform/files/ResolvedPath.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"

namespace kestrane::util {

namespace {

using platform::installation::underSystemRoot;

// Joins the pieces in order with no separator, so each piece after the first must bring its own
// slash.
std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (auto p : pieces) out += p;
    return out;
}

// Creates the folder on every call and then confirms it really is a folder; any failure is logged
// and gives no value.
std::optional<std::string> localApplicationSupport() {
    std::string folder = underSystemRoot("/Library/Application Support");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The is_directory check catches a path that exists but is not a folder; in that case there is
    // no error code, so the log says "not a folder".
    if (ec || !std::filesystem::is_directory(folder, ec)) {
        platform::log::nslog("Cannot find or create the Application Support folder " + folder + ": " +
                             (ec ? ec.message() : std::string("not a folder")));
        return std::nullopt;
    }
    return folder;
}

// Appends the tail pieces unchanged to "<Application Support>/<name>", and gives no value when the
// support folder is unavailable.
std::optional<std::string> underSupport(std::string_view name, std::initializer_list<std::string_view> tail) {
    auto s = supportDirectoryPath(name);
    if (!s) return std::nullopt;
    for (auto t : tail) *s += t;
    return s;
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
    // For name "X" this yields "<Application Support>/X/tmp_update/X.app".
    return underSupport(name, {"/tmp_update", "/", name, ".app"});
}
std::optional<std::string> processScanningSignaturesPath(std::string_view name) {
    return underSupport(name, {"/Process Scanning Signatures"});
}

// These helpers work only on the given temporary folder and never touch the disk; the disk-image
// mount point is "<temp>/dmg_orvessa_native".
std::string updateFileCopyPath(std::string_view temp) { return cat({temp, "/update-file"}); }
std::string diskImageCopyPath(std::string_view temp) { return cat({temp, "/update-file.dmg"}); }
std::string diskImageMountPointPath(std::string_view temp) { return cat({temp, "/dmg_orvessa_native"}); }
std::string applicationInDiskImagePath(std::string_view temp, std::string_view name) {
    return cat({diskImageMountPointPath(temp), "/", name, ".app"});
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
// For name "X" and daemon "D" this yields the daemons folder of X.app followed by "/D.app".
std::string daemonBundlePath(std::string_view name, std::string_view daemon) {
    return cat({daemonsPath(name), "/", daemon, ".app"});
}
std::string daemonInstallerPath(std::string_view name, std::string_view daemon) {
    return cat({daemonBundlePath(name, daemon), "/Contents/Library/installer"});
}

std::string daemonLaunchDefinitionPath() {
    return underSystemRoot(
        cat({"/Library/LaunchDaemons/", platform::installation::settings().daemonLaunchLabel, ".plist"}));
}
std::string daemonHelperBundlePath() {
    return underSystemRoot(
        cat({"/Library/PrivilegedHelperTools/", platform::installation::settings().daemonLaunchLabel, ".app"}));
}

std::string selfReplacingHelperPath(std::string_view bundlePath) {
    return (std::filesystem::path(bundlePath) / "Contents/Helpers/Orvessa for Trisk.app").string();
}

// The error from absolute() is ignored; on failure the path it returns is still normalised and
// then stepped up.
std::string userAppDataPath(std::string_view updateFilePath) {
    std::error_code ec;
    std::filesystem::path location =
        platform::files::normalWithoutTrailingSeparator(std::filesystem::absolute(updateFilePath, ec));
    // Three levels up, so "/a/b/c/d/update.dmg" becomes "/a/b/Orvessa for Trisk"; stepping up from
    // the root stays at the root.
    for (int i = 0; i < 3; ++i) location = location.parent_path();
    return (location / "Orvessa for Trisk").string();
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

// Both paths are resolved into components and compared one by one with canonical equivalence, so
// differently normalised spellings of the same names still match.
bool pathHasAncestor(std::string_view maybeChild, std::string_view maybeAncestor) {
    auto child = platform::files::resolvedPathComponents(maybeChild);
    auto ancestor = platform::files::resolvedPathComponents(maybeAncestor);
    // A path is not its own ancestor: when both have the same number of components, the result is
    // false.
    if (ancestor.size() >= child.size()) return false;
    for (size_t i = 0; i < ancestor.size(); ++i)
        if (!canonicallyEquivalent(ancestor[i], child[i])) return false;
    return true;
}

// Compares against the Applications folder under the system root, so the folder itself does not
// count as inside it.
bool isInAppplications(std::string_view path) {
    return pathHasAncestor(path, underSystemRoot("/Applications/"));
}

}  // namespace kestrane::util
