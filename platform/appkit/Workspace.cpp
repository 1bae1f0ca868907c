/*
 * Implements the workspace on Linux. runningApplications() walks /proc and keeps the processes
 * whose executable sits in a bundle. urlForApplication() scans the Applications folder under the
 * system root, then its direct subfolders, for a bundle identifier. launch() checks a bundle and
 * starts its executable detached with openedEnvironment(). openApplication() runs launch() on the
 * serial queue from openQueue() and hands the result to the completion there; open() calls
 * launch() directly for file URLs and passes other URLs to a helper program. Apart from that queue
 * and the singleton, calls share no state.
 */
#include "platform/appkit/Workspace.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/bundle/Bundle.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/process/Executable.h"
#include "platform/process/ExecutableBundle.h"
#include "platform/task/ChildProcess.h"

namespace platform::appkit {

Workspace& Workspace::shared() {
    static Workspace workspace;
    return workspace;
}

std::vector<RunningApplication> Workspace::runningApplications() const {
    std::vector<RunningApplication> out;
    // closedir is the deleter, so the directory is closed on every return path; an unreadable
    // /proc gives an empty list.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return out;
    while (dirent* entry = ::readdir(proc.get())) {
        std::string name = entry->d_name;
        // Only all-digit entries are processes; ".", "..", "self" and the like are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::atol(name.c_str()));
        // Kernel threads and zombies have none. A process whose executable was removed runs on all the same:
        // it keeps its application.
        std::optional<process::Executable> executable = process::executableOf(pid);
        if (!executable) continue;
        // A process whose executable lies outside any bundle is not an application.
        std::optional<std::string> bundle = process::bundlePathOfExecutable(executable->path);
        if (!bundle) continue;
        // The path is moved only after the bundle has been worked out from it.
        out.push_back(RunningApplication{pid, std::move(executable->path), *bundle});
    }
    return out;
}

namespace {

namespace fs = std::filesystem;

// Errors built here carry this domain: kFileNoSuchFile when the path is missing, kFileReadUnknown
// for every other failure.
constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kFileNoSuchFile = 4;
constexpr std::int64_t kFileReadUnknown = 256;

bool isApplicationFolder(const fs::directory_entry& entry) {
    std::error_code ec;
    const std::string name = entry.path().filename().string();
    // The length test rejects a bare ".app": "Acme.app" has 8 characters and passes, ".app" has 4
    // and fails. With an error code, a failed stat counts as not a directory instead of throwing.
    return name.size() > 4 && name.ends_with(".app") && entry.is_directory(ec);
}

// An error ends the listing quietly, keeping what was read so far. Sorting puts the entries in
// path order, so ties between matching bundles go to the first name.
std::vector<fs::path> sortedEntries(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

bool hasIdentifier(const fs::path& application, std::string_view identifier) {
    auto bundle = bundle::Bundle::at(application.string());
    // A folder that is not a readable bundle never matches.
    return bundle && bundle->bundleIdentifier() == identifier;
}

// What an application that the workspace opens gets as its environment: the desktop session's, and the
// installation's settings; nothing else of the opener's own.
std::vector<std::string> openedEnvironment() {
    const installation::Settings& settings = installation::settings();
    // The session's variables come first and the installation's are appended after them.
    std::vector<std::string> out = settings.desktopEnvironment;
    out.insert(out.end(), settings.environment.begin(), settings.environment.end());
    return out;
}

const dispatch::SerialQueue& openQueue() {
    // The queue is never destroyed, so it stays valid through static destruction at exit.
    static const auto* queue = new dispatch::SerialQueue("NSWorkspace.open");
    return *queue;
}

// Starts the application's executable; its running application or the error.
std::pair<std::optional<RunningApplication>, std::optional<foundation::NSError>> launch(const std::string& path) {
    // Builds the error with the bundle's file name in curly quotes: for "/Applications/Acme.app"
    // the message reads "The application “Acme.app” could not be opened: it does not exist."
    auto failure = [&](std::int64_t code, const std::string& why) {
        return std::pair<std::optional<RunningApplication>, std::optional<foundation::NSError>>{
            std::nullopt, foundation::NSError{std::string(kCocoaErrorDomain), code,
                                         "The application \u201c" + fs::path(path).filename().string() +
                                             "\u201d could not be opened: " + why}};
    };
    std::error_code ec;
    // If existence cannot be checked, the path is reported as missing.
    if (!fs::exists(path, ec)) return failure(kFileNoSuchFile, "it does not exist.");
    auto bundle = bundle::Bundle::at(path);
    if (!bundle || !bundle->infoDictionary()) return failure(kFileReadUnknown, "it is not an application.");
    auto executable = bundle->executablePath();
    // The executable must be named, be a regular file and be executable by this process, checked
    // in that order.
    if (!executable || !fs::is_regular_file(*executable, ec) || ::access(executable->c_str(), X_OK) != 0)
        return failure(kFileReadUnknown, "its executable is missing.");
    auto pid =
        task::startDetached(*executable, {}, task::Output::discarded, task::Lookup::asGiven, openedEnvironment());
    if (!pid) return failure(kFileReadUnknown, "its executable cannot be started.");
    // The bundle path is reported exactly as the caller spelled it.
    return {RunningApplication{*pid, *executable, path}, std::nullopt};
}

}  // namespace

std::optional<URL> Workspace::urlForApplication(std::string_view bundleIdentifier) const {
    // An empty identifier is answered without reading the disk.
    if (bundleIdentifier.empty()) return std::nullopt;
    const fs::path applications = installation::underSystemRoot("/Applications");
    std::vector<fs::path> inside;
    // First pass: bundles at the top level, which win over nested ones. Non-bundle folders are
    // kept for a second pass, so "/Applications/Utilities/Term.app" is found only if no top-level
    // bundle matches. Bundles are never searched inside.
    for (const fs::path& entry : sortedEntries(applications)) {
        if (isApplicationFolder(fs::directory_entry(entry))) {
            if (hasIdentifier(entry, bundleIdentifier)) return URL::fileURL(entry.string());
        } else {
            std::error_code ec;
            if (fs::is_directory(entry, ec)) inside.push_back(entry);
        }
    }
    for (const fs::path& folder : inside)
        for (const fs::path& entry : sortedEntries(folder))
            if (isApplicationFolder(fs::directory_entry(entry)) && hasIdentifier(entry, bundleIdentifier))
                return URL::fileURL(entry.string());
    return std::nullopt;
}

// The configuration is not read. The URL's parts are copied into the block, so the URL need not
// outlive the call, and the serial queue runs launches one at a time in order.
void Workspace::openApplication(const URL& applicationURL, const OpenConfiguration&, OpenCompletion completion) const {
    openQueue().async([path = applicationURL.path(), isFile = applicationURL.isFileURL(), text = applicationURL.absoluteString(),
                       completion = std::move(completion)] {
        // A non-file URL fails with kFileReadUnknown and never touches the disk.
        if (!isFile) {
            completion(std::nullopt, foundation::NSError{std::string(kCocoaErrorDomain), kFileReadUnknown,
                                                    "The application at " + text + " could not be opened: not a file URL."});
            return;
        }
        auto [running, error] = launch(path);
        completion(std::move(running), std::move(error));
    });
}

// Runs synchronously; a file URL's launch error is logged and only success is returned.
bool Workspace::open(const URL& url) const {
    if (url.isFileURL()) {
        auto [running, error] = launch(url.path());
        if (error) platform::log::nslog("appkit: " + error->description);
        return running.has_value();
    }
    const std::string text = url.absoluteString();
    // Empty text is refused, and so is text starting with "-", which the started program could
    // read as an option.
    if (text.empty() || text.front() == '-') {
        platform::log::nslog("appkit: will not open the URL \"" + text + "\"");
        return false;
    }
    // Its output goes where the opener's does: without a display it speaks on the terminal.
    if (url.scheme() == kSystemSettingsScheme)
        return task::startDetached(kSystemSettingsProgram, {"--pending"}, task::Output::inherited,
                                   task::Lookup::programTable, openedEnvironment())
            .has_value();
    // Every other scheme goes to xdg-open with the URL text as its one argument.
    return task::startDetached("/usr/bin/xdg-open", {text}, task::Output::discarded, task::Lookup::programTable,
                               openedEnvironment())
        .has_value();
}

}  // namespace platform::appkit
