// The update procedure of the command handler: the synchronous phase that unpacks and checks the new host
// application, and the background phase that replaces the installed one once the host has quit.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "kestrane/Sources/selvane/FolderTree.h"
#include "kestrane/Sources/selvane/LibApiImpl.h"
#include "kestrane/Sources/util/ApplicationPaths.h"
#include "kestrane/Sources/util/Shell.h"
#include "platform/appkit/Workspace.h"
#include "platform/dispatch/GlobalQueue.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/task/ChildProcess.h"

namespace selvane {

namespace fs = std::filesystem;
using kestrane::util::shell;
using kestrane::util::shellReturnExitCode;
using platform::log::nslog;

namespace {

constexpr std::string_view kNoOwnerName = "ownerApplicationName is nil";

const std::string kNoSupportFolder =
    "The update stopped: the Application Support folder can be neither found nor created";

void logNoSupportFolder() { nslog(kNoSupportFolder); }

// As the file manager removes an item: with everything below it, a symbolic link as the link itself, and
// a missing item counts as a failure.
bool removeItem(const std::string& path, std::error_code& ec) {
    ec.clear();
    if (!fs::exists(fs::symlink_status(path, ec))) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    fs::remove_all(path, ec);
    return !ec;
}

}  // namespace

std::string LibApiImpl::detectFileType(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = component.rfind('.');
    std::string extension(dot == std::string_view::npos ? std::string_view() : component.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "dmg") return "dmg";
    if (extension == "zip") return "zip";
    return "unknown";
}

std::string LibApiImpl::shellWithOutput(const std::string& program, const std::vector<std::string>& arguments) {
    return platform::task::standardOutputText(program, arguments);
}

bool LibApiImpl::isElectronApp(const std::string& appPath) {
    std::error_code ec;
    return fs::exists(fs::path(appPath) / "Contents/Helpers/Orvessa for Trisk.app", ec);
}

bool LibApiImpl::waitForAppToQuit(const std::string& appPath, std::chrono::milliseconds timeout) const {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto running = platform::appkit::Workspace::shared().runningApplications();
        bool stillRunning = std::any_of(running.begin(), running.end(),
                                        [&](const auto& app) { return app.bundleURL && *app.bundleURL == appPath; });
        if (!stillRunning) {
            nslog("Updater: app is closed");
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(0), timing_.quitPoll));
    }
    nslog("Updater: timeout waiting for app to close");
    return false;
}

void LibApiImpl::updateTo(const std::string& updateFilePath) {
    std::lock_guard lock(mutex_);
    nslog("Client called updateTo: " + updateFilePath + "!");
    if (!ownerApplicationName_) {
        nslog(kNoOwnerName);
        return;
    }
    // Every update starts by deleting the temporary folder, which an earlier update's background phase
    // may still be installing from.
    if (backgroundUpdateRunning_) {
        nslog("Updater: refusing the update " + updateFilePath +
              ": an earlier update is still being installed; try again when it has finished");
        return;
    }
    const std::string name = *ownerApplicationName_;
    if (detectFileType(updateFilePath) == "dmg") {
        updateFromDiskImage(name, updateFilePath);
    } else {
        updateFromArchive(name, updateFilePath);
    }
}

void LibApiImpl::updateFromDiskImage(const std::string& name, const std::string& updateFilePath) {
    std::optional<std::string> temp = kestrane::util::updatesTempPath(name);
    std::optional<std::string> pending = kestrane::util::pendingUpdatePath(name);
    if (!temp || !pending) return logNoSupportFolder();
    const std::string mountPoint = *temp + "/dmg_orvessa_native";
    shell("/bin/rm", {"-rf", *temp});
    shell("/bin/mkdir", {"-p", *temp});
    shell("/bin/mkdir", {"-p", mountPoint});
    std::string output = shellWithOutput("/usr/bin/hdiutil",
                                         {"attach", "-nobrowse", "-quiet", "-mountpoint", mountPoint, updateFilePath});
    nslog("DMG attached, output: " + output);
    shell("/usr/bin/ditto", {mountPoint + "/" + name + ".app", *pending});
    shell("/usr/bin/hdiutil", {"detach", mountPoint, "-quiet"});
    if (!pendingApplicationPassesChecks(*pending, kestrane::util::applicationPath(name), updateFilePath)) return;
    shell("/bin/rm", {"-f", updateFilePath});
    cleanUserAppData(updateFilePath);
    nativeUpdateTo(*pending, [](std::optional<UpdateError>) {});
}

void LibApiImpl::updateFromArchive(const std::string& name, const std::string& updateFilePath) {
    std::optional<std::string> temp = kestrane::util::updatesTempPath(name);
    std::optional<std::string> pending = kestrane::util::pendingUpdatePath(name);
    if (!temp || !pending) return logNoSupportFolder();
    shell("/bin/rm", {"-f", "-r", *temp});
    shell("/bin/mkdir", {*temp});
    shell("/usr/bin/tar", {"--extract", "--file", updateFilePath, "--directory", *temp});
    if (!pendingApplicationPassesChecks(*pending, kestrane::util::applicationPath(name), updateFilePath)) return;
    if (!isElectronApp(*pending)) {
        nativeUpdateTo(updateFilePath, [](std::optional<UpdateError>) {});
        return;
    }
    // This packaging replaces itself in place, without waiting for the running instance.
    const std::string application = kestrane::util::applicationPath(name);
    removeUninstallMonitor(name);
    shell("/bin/rm", {"-f", "-r", application});
    shell("/bin/mv", {*pending, application});
    setupUninstallMonitor(name);
    shell("/bin/rm", {"-f", "-r", *temp});
    shell("/bin/rm", {"-f", updateFilePath});
    shell("/usr/bin/open", {application});
}

bool LibApiImpl::pendingApplicationPassesChecks(const std::string& pending, const std::string& application,
                                                const std::string& updateFilePath) {
    auto refuse = [&updateFilePath](const std::string& why) {
        nslog("Updater: refusing the update " + updateFilePath + ": " + why);
        return false;
    };
    // tar and ditto run as root and keep the owners and modes that the update file names, so whoever it names
    // could change the application after it passed the checks and before it is installed. Taking them back
    // helps only where nobody else can put another application in its place: its folder must be ours (an
    // archive's "./" entry hands that folder to the owner it names), and the application no link.
    const uid_t service = ::geteuid();
    if (auto why = whyOthersCanChangeFolder(fs::path(pending).parent_path().string(), service)) return refuse(*why);
    // The installed application is removed and the new one put in its place: nobody else may be able to put
    // anything (a link) there in between.
    if (auto why = whyOthersCanReplace(application, platform::installation::settings().systemRoot, service))
        return refuse(*why);
    struct stat status {};
    if (::lstat(pending.c_str(), &status) != 0) {
        const std::error_code error(errno, std::generic_category());
        return refuse(pending + " cannot be read: " + error.message());
    }
    if (S_ISLNK(status.st_mode)) return refuse(pending + " is a symbolic link");
    if (!S_ISDIR(status.st_mode)) return refuse(pending + " is not a folder");
    // Numeric, since Linux has no group "wheel".
    shell("/usr/sbin/chown", {"-R", "0:0", pending});
    shell("/bin/chmod", {"-R", "go-w", pending});
    // Either may have failed, or left something out.
    if (auto why = whyOthersCanChangeTree(pending, service)) return refuse(*why);

    shell("/usr/bin/xattr", {"-d", "-r", "com.apple.quarantine", pending});
    std::int32_t assessment = shellReturnExitCode("/usr/sbin/spctl", {"--assess", "--verbose", pending});
    shell("/usr/bin/codesign", {"--display", "--verbose=2", pending});
    if (assessment == 0) return true;
    return refuse(pending + " did not pass the signature assessment (status " + std::to_string(assessment) + ")");
}

void LibApiImpl::nativeUpdateTo(const std::string& path, UpdateCompletion completion) {
    nslog("Client called updateTo: " + path);
    std::weak_ptr<LibApiImpl> weak = weak_from_this();
    // Only a shared handler's background phase can reach it again to say it has ended.
    if (!weak.expired()) backgroundUpdateRunning_ = true;
    platform::dispatch::globalQueue(platform::dispatch::QualityOfService::utility)
        .async([weak, completion = std::move(completion)] { runBackgroundPhase(weak, completion); });
}

void LibApiImpl::runBackgroundPhase(const std::weak_ptr<LibApiImpl>& weak, const UpdateCompletion& completion) {
    std::shared_ptr<LibApiImpl> self = weak.lock();
    if (!self) {
        nslog("Updater deallocated, aborting update");
        if (completion) completion(UpdateError::installFailed);
        return;
    }
    std::optional<UpdateError> result = self->installPendingApplication(self->ownerApplicationName());
    if (completion) completion(result);
}

std::optional<UpdateError> LibApiImpl::installPendingApplication(const std::optional<std::string>& name) {
    // Every ending leaves the temporary folder alone from here on, so a next update may start; this is
    // said before the ending's last line, so whoever reads that line can update again.
    auto finish = [this](std::optional<UpdateError> result, const std::string& line) {
        backgroundUpdateRunning_ = false;
        nslog(line);
        return result;
    };
    if (!name) return finish(UpdateError::installFailed, std::string(kNoOwnerName));
    std::optional<std::string> support = kestrane::util::supportDirectoryPath(*name);
    std::optional<std::string> backup = kestrane::util::applicationBackupPath(*name);
    std::optional<std::string> temp = kestrane::util::updatesTempPath(*name);
    std::optional<std::string> pending = kestrane::util::pendingUpdatePath(*name);
    if (!support || !backup || !temp || !pending) return finish(UpdateError::installFailed, kNoSupportFolder);
    const std::string application = kestrane::util::applicationPath(*name);
    if (!waitForAppToQuit(application, timing_.quitTimeout))
        return finish(UpdateError::appStillRunning, "Updater: target app still running, aborting update");

    removeUninstallMonitor(name);
    nslog("Remove: " + *backup);
    shell("/bin/rm", {"-f", "-r", *backup});
    const std::string& label = platform::installation::settings().daemonLaunchLabel;
    const std::string daemonDefinition =
        platform::installation::underSystemRoot("/Library/LaunchDaemons/" + label + ".plist");
    nslog("Remove: " + daemonDefinition);
    shell("/bin/launchctl", {"unload", daemonDefinition});
    shell("/bin/rm", {"-f", "-r", daemonDefinition});
    const std::string daemonBundle =
        platform::installation::underSystemRoot("/Library/PrivilegedHelperTools/" + label + ".app");
    nslog("Remove: " + daemonBundle);
    shell("/bin/rm", {"-f", "-r", daemonBundle});
    const std::string signatures = *support + "/Process Scanning Signatures";
    nslog("Remove: " + signatures);
    shell("/bin/rm", {"-f", "-r", signatures});

    std::error_code ec;
    if (fs::exists(fs::symlink_status(application, ec))) {
        if (!removeItem(application, ec))
            return finish(UpdateError::installFailed, "Updater: failed to remove old app: " + ec.message());
        nslog("Updater: old app removed successfully");
    }

    platform::task::Result copy =
        platform::task::run("/usr/bin/ditto", {*pending, application}, platform::task::Output::inherited);
    if (copy.status != 0) {
        // The old application is gone already; the new one must not go as well.
        nslog("Ditto failed with exit code " + std::to_string(copy.status));
        return finish(UpdateError::installFailed,
                      "Updater: the new application stays in " + *temp + ", update not installed");
    }
    nslog("Copied app successfully");

    platform::dispatch::globalQueue(platform::dispatch::QualityOfService::utility)
        .asyncAfter(timing_.reopenDelay, [application] {
            platform::task::startDetached("/usr/bin/open", {"-a", application});
        });

    if (removeItem(*temp, ec)) {
        nslog("Updater: temp cleaned");
    } else {
        nslog("Updater: failed to cleanup temp: " + ec.message());
    }
    return finish(std::nullopt, "Updater: update completed successfully");
}

}  // namespace selvane
