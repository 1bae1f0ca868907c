// The command handler's initialize and the installation steps it runs: the secure data store, the daemon
// installers, the uninstall monitor and the browser extension files. Every program's status is only logged
// by the runner.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "kestrane/Sources/selvane/HandlerLines.h"
#include "kestrane/Sources/selvane/LibApiImpl.h"
#include "kestrane/Sources/selvane/OwnershipRules.h"
#include "kestrane/Sources/util/ApplicationPaths.h"
#include "kestrane/Sources/util/Shell.h"
#include "platform/log/Log.h"

namespace selvane {

namespace fs = std::filesystem;
using kestrane::util::shell;
using kestrane::util::shellReturnExitCode;
using platform::log::nslog;

namespace {

constexpr const char* kAdministratorsAccess =
    "group:admin allow read,write,append,delete,readattr,writeattr,readextattr,writeextattr,add_file,file_inherit";

constexpr std::string_view kNoApplicationName = "The application name was not passed to the Selvane.";

}  // namespace

void LibApiImpl::initialize(const kestrane_api::InitOptions& options, kestrane_api::EventCallback) {
    std::lock_guard lock(mutex_);
    nslog("Client called initialize: " + options.description());
    // A name from an earlier initialisation never outlives a later one that brings none.
    ownerApplicationName_ =
        isAcceptedOwnerApplicationName(options.ownerApplicationName) ? options.ownerApplicationName : std::nullopt;
    if (!ensureFolderExistsLocked()) return;
    // The background phase removes the uninstall monitor and the application and copies the new one outside
    // this lock: assessing, copying or loading from the application meanwhile could use a half-written one.
    if (updateRunning_) {
        nslog("Not setting up the host application " + kestrane::util::applicationPath(*ownerApplicationName_) +
              ": an update is still being installed; the next initialize sets it up");
        return;
    }
    runInstallationSequence(*ownerApplicationName_);
}

void LibApiImpl::ensureFolderExists() {
    std::lock_guard lock(mutex_);
    ensureFolderExistsLocked();
}

bool LibApiImpl::ensureFolderExistsLocked() {
    if (!ownerApplicationName_) {
        nslog(kNoApplicationName);
        return false;
    }
    const std::string& name = *ownerApplicationName_;
    std::optional<std::string> support = kestrane::util::supportDirectoryPath(name);
    std::optional<std::string> store = kestrane::util::secureDataStorePath(name);
    if (!support || !store) {
        logNoSupportFolder("Setting up " + name);
        return false;
    }
    std::error_code ec;
    if (fs::exists(*store, ec)) {
        nslog("The application already has data in " + *store);
        return true;
    }
    nslog("Setting up " + *support);
    fs::create_directories(*store, ec);
    if (ec) nslog("Failed to create folder: " + ec.message());
    shell("/bin/mkdir", {*store});
    shell("/bin/chmod", {"+a", kAdministratorsAccess, *store});
    return true;
}

void LibApiImpl::runInstallationSequence(const std::string& name) {
    // The installers run as root and the uninstall monitor is loaded as a launch agent: both come with the
    // host application, so they run only from a host application whose signature holds, and that nobody
    // else can change between the assessment and the runs.
    const bool trusted = hostApplicationIsOurs(name) && hostApplicationPassesAssessment(name);
    if (trusted) {
        runDaemonInstallers(name);
        std::error_code ec;
        if (fs::exists(kestrane::util::deployedUninstallMonitorPath(name), ec)) {
            nslog("The uninstall monitor is already set up");
        } else {
            setupUninstallMonitor(name);
        }
    }
    setUpBrowserExtensionFiles(name, trusted);
}

bool LibApiImpl::hostApplicationIsOurs(const std::string& name) {
    const std::string application = kestrane::util::applicationPath(name);
    // Whoever may rename it, or a folder above it, could put another application in its place after the
    // checks.
    std::optional<std::string> why = whyOthersCanReplaceBelowSystemRoot(application);
    if (!why) why = whyOthersCanChangeTree(application, serviceUser());
    if (!why) return true;
    nslog("The host application " + application + " is not safe to run from: " + *why +
          ": its daemon installers and uninstall monitor are not set up");
    return false;
}

bool LibApiImpl::hostApplicationPassesAssessment(const std::string& name) {
    const std::string application = kestrane::util::applicationPath(name);
    std::int32_t status = shellReturnExitCode("/usr/sbin/spctl", {"--assess", "--verbose", application});
    if (status == 0) return true;
    nslog("The host application " + application + " did not pass the signature assessment (status " +
          std::to_string(status) + "): its daemon installers and uninstall monitor are not set up");
    return false;
}

void LibApiImpl::runDaemonInstallers(const std::string& name) {
    const std::string daemons = kestrane::util::daemonsPath(name);
    std::vector<std::string> entries;
    std::error_code ec;
    fs::directory_iterator it(daemons, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path().filename().string());
    if (ec) {
        nslog("No daemons!");
        return;
    }
    // The file system lists in no particular order; a fixed one makes runs repeatable.
    std::sort(entries.begin(), entries.end());
    const std::string suffix = ".app";
    for (const std::string& entry : entries) {
        if (entry.size() < suffix.size() || entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::error_code ignored;
        const std::string daemon = entry.substr(0, entry.size() - suffix.size());
        if (!fs::is_directory(kestrane::util::daemonBundlePath(name, daemon), ignored)) continue;
        const std::string installer = kestrane::util::daemonInstallerPath(name, daemon);
        nslog(daemon + " installer path: " + installer);
        shell(installer, {daemon});
    }
}

void LibApiImpl::setUpBrowserExtensionFiles(const std::string& name, bool hostApplicationTrusted) {
    nslog("trisk-plugin.crx setup");
    const std::string browser = kestrane::util::orvessaBrowserSupportDirectoryPath();
    const std::string extensions = kestrane::util::orvessaBrowserExtensionsDirectoryPath();
    const std::string plugin = kestrane::util::triskPluginPathInApplication(name);
    const std::string installed = kestrane::util::triskPluginPathInOrvessaBrowserSupportDirectory();
    const std::string update = kestrane::util::triskPluginUpdatePathInOrvessaBrowserSupportDirectory();
    // The service runs as root: what it creates is root's, and the browser only reads it, so nobody else
    // gets to write there.
    shell("/bin/mkdir", {"-p", browser});
    shell("/bin/chmod", {"755", browser});
    shell("/bin/mkdir", {"-p", extensions});
    shell("/bin/chmod", {"755", extensions});
    // cp follows a symbolic link, and what it copies becomes readable by everyone: only a regular file from a
    // host application that nobody else can change is copied, so no link can publish another root-readable file.
    if (!hostApplicationTrusted || !isRegularFileNotLink(plugin)) {
        nslog("Not copying the browser extension " + plugin +
              ": it is not a regular file of a host application that passed its checks");
        return;
    }
    // Where these folders were writable by everyone before, a link (or a hard link) may wait at either name:
    // cp would write through it and chmod change its target. Both folders must be ours by now, and the
    // names are cleared before the copies.
    for (const std::string& folder : {browser, extensions}) {
        if (auto why = whyOthersCanChangeFolder(folder, serviceUser())) {
            nslog("Not copying the browser extension " + plugin + ": " + *why);
            return;
        }
    }
    for (const std::string& file : {installed, update}) {
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) {
            nslog("Not copying the browser extension " + plugin + ": " + file + " cannot be removed: " +
                  ec.message());
            return;
        }
    }
    shell("/bin/cp", {"-f", plugin, installed});
    shell("/bin/cp", {"-f", plugin, update});
    shell("/bin/chmod", {"644", installed});
    shell("/bin/chmod", {"644", update});
}

void LibApiImpl::setupUninstallMonitor(const std::optional<std::string>& name) {
    if (!name) {
        nslog(kNoOwnerName);
        return;
    }
    std::optional<std::string> backup = kestrane::util::applicationBackupPath(*name);
    std::optional<std::string> bundled = kestrane::util::bundledUninstallMonitorPath(*name);
    if (!backup || !bundled) {
        logNoSupportFolder("Setting up the uninstall monitor");
        return;
    }
    const std::string deployed = kestrane::util::deployedUninstallMonitorPath(*name);
    shell("/bin/rm", {"-f", "-r", *backup});
    shell("/bin/cp", {"-a", kestrane::util::applicationPath(*name), *backup});
    std::error_code ec;
    fs::copy_file(*bundled, deployed, fs::copy_options::none, ec);
    if (ec) {
        nslog("Failed to copy the uninstall monitor " + *bundled + " to " + deployed + ": " + ec.message());
        return;
    }
    shell("/usr/sbin/chown", {"root:wheel", deployed});
    shell("/bin/launchctl", {"load", deployed});
}

void LibApiImpl::removeUninstallMonitor(const std::optional<std::string>& name) {
    if (!name) {
        nslog(kNoOwnerName);
        return;
    }
    const std::string deployed = kestrane::util::deployedUninstallMonitorPath(*name);
    shell("/bin/launchctl", {"unload", deployed});
    shell("/bin/rm", {"-f", "-r", deployed});
}

}  // namespace selvane
