// Every location that the content-filter side touches on behalf of a host application, derived by plain
// text composition from the owner application name N (the host bundle's name without ".app"), and placed
// under the installation's system root, so that with the root "/" they are the macOS locations themselves.
//
// N is used verbatim (case kept, no escaping); callers pass only names that are not empty, not "." or "..",
// and hold neither "/" nor a NUL byte. The functions keep no state and are safe on any thread. The ones
// built on the local Application Support folder give nullopt when that folder can be neither found nor
// created.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrane::util {

// "/Library/Application Support/" followed by N. Creates the local Application Support folder when missing.
std::optional<std::string> supportDirectoryPath(std::string_view name);
std::optional<std::string> secureDataStorePath(std::string_view name);          // S + "/SecureDataStore"
std::optional<std::string> applicationBackupPath(std::string_view name);        // S + "/SafetyBackup.app"
std::optional<std::string> bundledUninstallMonitorPath(std::string_view name);  // ...SafetyBackup.app/Contents/Resources/uninstall-monitor.plist
std::optional<std::string> updatesTempPath(std::string_view name);              // S + "/tmp_update"
std::optional<std::string> pendingUpdatePath(std::string_view name);            // S + "/tmp_update/" + N + ".app"
std::optional<std::string> processScanningSignaturesPath(std::string_view name);  // S + "/Process Scanning Signatures"

// Inside the updates' temporary folder T (updatesTempPath), given as found, so that an update looks the
// support folder up no more often than it logs doing so.
std::string updateFileCopyPath(std::string_view temp);          // T + "/update-file"
std::string diskImageCopyPath(std::string_view temp);           // T + "/update-file.dmg"
std::string diskImageMountPointPath(std::string_view temp);     // T + "/dmg_orvessa_native"
std::string applicationInDiskImagePath(std::string_view temp, std::string_view name);  // ...native/" + N + ".app"

std::string applicationPath(std::string_view name);                // "/Applications/" + N + ".app"
std::string daemonsPath(std::string_view name);                    // .../N.app/Contents/Helpers/N.app/Contents/Daemons
std::string deployedUninstallMonitorPath(std::string_view name);   // "/Library/LaunchAgents/" + N + " Uninstall Monitor.plist"
std::string triskPluginPathInApplication(std::string_view name);   // .../Orvessa Secure Browser Plugins/trisk-plugin.crx
// A daemon D of the host application: daemonsPath(N) + "/" + D + ".app", and its installer inside it,
// ".../Contents/Library/installer". D comes from a listing of that folder, so it holds no "/".
std::string daemonBundlePath(std::string_view name, std::string_view daemon);
std::string daemonInstallerPath(std::string_view name, std::string_view daemon);

// The process-scanning daemon, named by the installation's launch label L: "/Library/LaunchDaemons/" + L +
// ".plist" and "/Library/PrivilegedHelperTools/" + L + ".app".
std::string daemonLaunchDefinitionPath();
std::string daemonHelperBundlePath();

// Inside a host application bundle (given by its path, as an unpacked update is): the helper whose presence
// marks the packaging that replaces itself at once, "Contents/Helpers/Orvessa for Trisk.app".
std::string selfReplacingHelperPath(std::string_view bundlePath);

// The host's user data folder that belongs to an update file: "Orvessa for Trisk" in the folder three
// levels above the file, the path taken absolute and lexically normal (for /a/b/c/update.dmg:
// /a/Orvessa for Trisk). Not under the system root: it lies where the client's file does.
std::string userAppDataPath(std::string_view updateFilePath);

std::string orvessaBrowserSupportDirectoryPath();
std::string orvessaBrowserExtensionsDirectoryPath();
std::string triskPluginPathInOrvessaBrowserSupportDirectory();
std::string triskPluginUpdatePathInOrvessaBrowserSupportDirectory();

// True when maybeChild lies strictly below maybeAncestor, after both are standardised ("." and "..",
// repeated separators) and their symbolic links resolved. Relative paths are taken from the working folder.
bool pathHasAncestor(std::string_view maybeChild, std::string_view maybeAncestor);

// Whether the path lies below "/Applications/" (placed under the system root).
bool isInAppplications(std::string_view path);

}  // namespace kestrane::util
