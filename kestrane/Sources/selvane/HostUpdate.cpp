// The update procedure of the command handler: the synchronous phase that unpacks and checks the new host
// application, and the background phase that replaces the installed one once the host has quit.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <thread>

#include "kestrane/Sources/selvane/HandlerLines.h"
#include "kestrane/Sources/selvane/LibApiImpl.h"
#include "kestrane/Sources/selvane/OwnershipRules.h"
#include "kestrane/Sources/util/ApplicationPaths.h"
#include "kestrane/Sources/util/Shell.h"
#include "platform/appkit/Workspace.h"
#include "platform/dispatch/GlobalQueue.h"
#include "platform/log/Log.h"
#include "platform/task/ChildProcess.h"

namespace selvane {

namespace fs = std::filesystem;
using kestrane::util::shell;
using kestrane::util::shellReturnExitCode;
using platform::log::nslog;

namespace {

constexpr std::string_view kUpdate = "The update";

void refuseUpdate(const std::string& updateFilePath, const std::string& why) {
    nslog("Updater: refusing the update " + updateFilePath + ": " + why);
}

// Host applications are a few hundred megabytes; the bounds keep a client from filling the disk with
// copies or holding an update (and so every other update) for long.
constexpr std::uint64_t kUpdateFileLimit = std::uint64_t{4} << 30;
constexpr std::chrono::minutes kUpdateFileReadTime{5};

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
    return fs::exists(kestrane::util::selfReplacingHelperPath(appPath), ec);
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
    std::string name;
    {
        std::lock_guard lock(mutex_);
        nslog("Client called updateTo: " + updateFilePath + "!");
        if (!ownerApplicationName_) {
            nslog(kNoOwnerName);
            return;
        }
        // Every update starts by deleting the temporary folder, which an earlier update may still be
        // unpacking into or installing from.
        if (updateRunning_) {
            refuseUpdate(updateFilePath, "an earlier update is still being installed; try again when it has finished");
            return;
        }
        updateRunning_ = true;
        name = *ownerApplicationName_;
    }
    bool handedOver = false;
    try {
        handedOver = detectFileType(updateFilePath) == "dmg" ? updateFromDiskImage(name, updateFilePath)
                                                             : updateFromArchive(name, updateFilePath);
    } catch (...) {
        updateRunning_ = false;
        throw;
    }
    // Only a shared handler's background phase can reach it again to say that the update has ended.
    if (!handedOver || weak_from_this().expired()) updateRunning_ = false;
}

std::optional<LibApiImpl::UpdateCopy> LibApiImpl::copyUpdateFile(const std::string& temp,
                                                                 const std::string& updateFilePath,
                                                                 const std::string& copyPath) {
    // The temporary folder is the service's alone from here on: nobody else may reach what is unpacked there
    // before it has been checked (a device node, a set-user-ID file).
    auto folder = claimPrivateFolder(temp);
    if (!folder) {
        refuseUpdate(updateFilePath, folder.error());
        return std::nullopt;
    }
    auto file = openClientFile(updateFilePath);
    if (!file) {
        refuseUpdate(updateFilePath, file.error());
        return std::nullopt;
    }
    // The copy's path names a file directly inside the temporary folder, which is open as `folder`.
    if (auto why = file->copyInto(folder->get(), fs::path(copyPath).filename().string(), kUpdateFileLimit,
                                  std::chrono::steady_clock::now() + kUpdateFileReadTime)) {
        refuseUpdate(updateFilePath, *why);
        return std::nullopt;
    }
    return UpdateCopy{copyPath, std::move(*file)};
}

void LibApiImpl::removeUpdateFile(const std::string& updateFilePath, const UpdateCopy& copy) {
    if (auto why = removeClientFileIfStillSame(updateFilePath, copy.original))
        nslog("Updater: leaving the update file " + updateFilePath + " in place: " + *why);
}

bool LibApiImpl::updateFromDiskImage(const std::string& name, const std::string& updateFilePath) {
    std::optional<std::string> temp = kestrane::util::updatesTempPath(name);
    std::optional<std::string> pending = kestrane::util::pendingUpdatePath(name);
    if (!temp || !pending) {
        logNoSupportFolder(kUpdate);
        return false;
    }
    const std::string mountPoint = kestrane::util::diskImageMountPointPath(*temp);
    shell("/bin/rm", {"-rf", *temp});
    shell("/bin/mkdir", {"-p", *temp});
    std::optional<UpdateCopy> copy =
        copyUpdateFile(*temp, updateFilePath, kestrane::util::diskImageCopyPath(*temp));
    if (!copy) return false;
    shell("/bin/mkdir", {"-p", mountPoint});
    std::string output = shellWithOutput("/usr/bin/hdiutil",
                                         {"attach", "-nobrowse", "-quiet", "-mountpoint", mountPoint, copy->path});
    nslog("DMG attached, output: " + output);
    shell("/usr/bin/ditto", {kestrane::util::applicationInDiskImagePath(*temp, name), *pending});
    shell("/usr/bin/hdiutil", {"detach", mountPoint, "-quiet"});
    if (!pendingApplicationPassesChecks(*temp, *pending, kestrane::util::applicationPath(name), updateFilePath))
        return false;
    removeUpdateFile(updateFilePath, *copy);
    cleanUserAppData(updateFilePath);
    nativeUpdateTo(*pending, [](std::optional<UpdateError>) {});
    return true;
}

bool LibApiImpl::updateFromArchive(const std::string& name, const std::string& updateFilePath) {
    std::optional<std::string> temp = kestrane::util::updatesTempPath(name);
    std::optional<std::string> pending = kestrane::util::pendingUpdatePath(name);
    if (!temp || !pending) {
        logNoSupportFolder(kUpdate);
        return false;
    }
    shell("/bin/rm", {"-f", "-r", *temp});
    shell("/bin/mkdir", {*temp});
    std::optional<UpdateCopy> copy = copyUpdateFile(*temp, updateFilePath, kestrane::util::updateFileCopyPath(*temp));
    if (!copy) return false;
    // Run as root, tar would keep the owners, the set-user-ID bits and the modes that the archive names, and
    // its "./" entry would hand the temporary folder to whoever it names.
    shell("/usr/bin/tar", {"--extract", "--no-same-owner", "--no-same-permissions", "--no-overwrite-dir", "--file",
                           copy->path, "--directory", *temp});
    if (!pendingApplicationPassesChecks(*temp, *pending, kestrane::util::applicationPath(name), updateFilePath))
        return false;
    if (!isElectronApp(*pending)) {
        nativeUpdateTo(updateFilePath, [](std::optional<UpdateError>) {});
        return true;
    }
    // This packaging replaces itself in place, without waiting for the running instance.
    const std::string application = kestrane::util::applicationPath(name);
    removeUninstallMonitor(name);
    shell("/bin/rm", {"-f", "-r", application});
    shell("/bin/mv", {*pending, application});
    setupUninstallMonitor(name);
    shell("/bin/rm", {"-f", "-r", *temp});
    removeUpdateFile(updateFilePath, *copy);
    shell("/usr/bin/open", {application});
    return false;
}

bool LibApiImpl::pendingApplicationPassesChecks(const std::string& temp, const std::string& pending,
                                                const std::string& application, const std::string& updateFilePath) {
    auto refuse = [&](const std::string& why) {
        refuseUpdate(updateFilePath, why);
        // Nothing vouched for what was unpacked: none of it stays.
        std::error_code ec;
        fs::remove_all(temp, ec);
        return false;
    };
    // Whoever could change the temporary folder could put another application in place of the checked one.
    if (auto why = whyOthersCanChangeFolder(temp, serviceUser())) return refuse(*why);
    // The installed application is removed and the new one put in its place: nobody else may be able to put
    // anything (a link) there in between.
    if (auto why = whyOthersCanReplaceBelowSystemRoot(application)) return refuse(*why);
    if (auto why = whyNotAFolder(pending)) return refuse(*why);
    // Belt and braces after an unpacking that should have kept neither; numeric, since Linux has no group
    // "wheel".
    shell("/usr/sbin/chown", {"-R", "0:0", pending});
    shell("/bin/chmod", {"-R", "go-w", pending});
    // Everything unpacked, the application and whatever came beside it: either program may have failed or
    // left something out, and a device node, a FIFO or a set-user-ID file must never reach the assessment
    // (which reads every file) or the installation.
    if (auto why = whyUnpackedTreeIsUnsafe(temp, serviceUser())) return refuse(*why);

    shell("/usr/bin/xattr", {"-d", "-r", "com.apple.quarantine", pending});
    std::int32_t assessment = shellReturnExitCode("/usr/sbin/spctl", {"--assess", "--verbose", pending});
    shell("/usr/bin/codesign", {"--display", "--verbose=2", pending});
    if (assessment == 0) return true;
    refuseUpdate(updateFilePath,
                 pending + " did not pass the signature assessment (status " + std::to_string(assessment) + ")");
    return false;
}

void LibApiImpl::nativeUpdateTo(const std::string& path, UpdateCompletion completion) {
    nslog("Client called updateTo: " + path);
    std::weak_ptr<LibApiImpl> weak = weak_from_this();
    // Only a shared handler's background phase can reach it again to say it has ended.
    if (!weak.expired()) updateRunning_ = true;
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
        updateRunning_ = false;
        nslog(line);
        return result;
    };
    if (!name) return finish(UpdateError::installFailed, std::string(kNoOwnerName));
    std::optional<std::string> signatures = kestrane::util::processScanningSignaturesPath(*name);
    std::optional<std::string> backup = kestrane::util::applicationBackupPath(*name);
    std::optional<std::string> temp = kestrane::util::updatesTempPath(*name);
    std::optional<std::string> pending = kestrane::util::pendingUpdatePath(*name);
    if (!signatures || !backup || !temp || !pending)
        return finish(UpdateError::installFailed, noSupportFolderLine(kUpdate));
    const std::string application = kestrane::util::applicationPath(*name);
    if (!waitForAppToQuit(application, timing_.quitTimeout))
        return finish(UpdateError::appStillRunning, "Updater: target app still running, aborting update");

    removeUninstallMonitor(name);
    nslog("Remove: " + *backup);
    shell("/bin/rm", {"-f", "-r", *backup});
    const std::string daemonDefinition = kestrane::util::daemonLaunchDefinitionPath();
    nslog("Remove: " + daemonDefinition);
    shell("/bin/launchctl", {"unload", daemonDefinition});
    shell("/bin/rm", {"-f", "-r", daemonDefinition});
    const std::string daemonBundle = kestrane::util::daemonHelperBundlePath();
    nslog("Remove: " + daemonBundle);
    shell("/bin/rm", {"-f", "-r", daemonBundle});
    nslog("Remove: " + *signatures);
    shell("/bin/rm", {"-f", "-r", *signatures});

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
