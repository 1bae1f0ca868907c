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

std::string applicationPath(std::string_view name);                // "/Applications/" + N + ".app"
std::string daemonsPath(std::string_view name);                    // .../N.app/Contents/Helpers/N.app/Contents/Daemons
std::string deployedUninstallMonitorPath(std::string_view name);   // "/Library/LaunchAgents/" + N + " Uninstall Monitor.plist"
std::string triskPluginPathInApplication(std::string_view name);   // .../Orvessa Secure Browser Plugins/trisk-plugin.crx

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
