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
#include "platform/task/ChildProcess.h"

namespace platform::appkit {

namespace {

std::optional<std::string> executableOf(const std::string& pid) {
    std::string link = "/proc/" + pid + "/exe";
    std::string target(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;  // kernel threads, zombies
    target.resize(static_cast<size_t>(n));
    // A process whose executable was removed runs on all the same: it keeps its application.
    constexpr std::string_view deleted = " (deleted)";
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
        target.resize(target.size() - deleted.size());
    return target;
}

}  // namespace

std::optional<std::string> bundlePathForExecutable(std::string_view executablePath) {
    constexpr std::string_view marker = ".app/Contents/MacOS/";
    size_t at = executablePath.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    if (executablePath.size() == at + marker.size()) return std::nullopt;  // the folder itself
    std::string_view bundle = executablePath.substr(0, at + 4);
    size_t slash = bundle.rfind('/');
    std::string_view name = slash == std::string_view::npos ? bundle : bundle.substr(slash + 1);
    if (name.size() <= 4) return std::nullopt;  // ".app" alone names no application
    return std::string(bundle);
}

Workspace& Workspace::shared() {
    static Workspace workspace;
    return workspace;
}

std::vector<RunningApplication> Workspace::runningApplications() const {
    std::vector<RunningApplication> out;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return out;
    while (dirent* entry = ::readdir(proc.get())) {
        std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::optional<std::string> executable = executableOf(name);
        if (!executable) continue;
        std::optional<std::string> bundle = bundlePathForExecutable(*executable);
        if (!bundle) continue;
        out.push_back(RunningApplication{static_cast<pid_t>(std::atol(name.c_str())), *executable, *bundle});
    }
    return out;
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kFileNoSuchFile = 4;
constexpr std::int64_t kFileReadUnknown = 256;

bool isApplicationFolder(const fs::directory_entry& entry) {
    std::error_code ec;
    const std::string name = entry.path().filename().string();
    return name.size() > 4 && name.ends_with(".app") && entry.is_directory(ec);
}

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
    return bundle && bundle->bundleIdentifier() == identifier;
}

const dispatch::SerialQueue& openQueue() {
    static const auto* queue = new dispatch::SerialQueue("NSWorkspace.open");
    return *queue;
}

// Starts the application's executable; its running application or the error.
std::pair<std::optional<RunningApplication>, std::optional<WorkspaceError>> launch(const std::string& path) {
    auto failure = [&](std::int64_t code, const std::string& why) {
        return std::pair<std::optional<RunningApplication>, std::optional<WorkspaceError>>{
            std::nullopt, WorkspaceError{std::string(kCocoaErrorDomain), code,
                                         "The application \u201c" + fs::path(path).filename().string() +
                                             "\u201d could not be opened: " + why}};
    };
    std::error_code ec;
    if (!fs::exists(path, ec)) return failure(kFileNoSuchFile, "it does not exist.");
    auto bundle = bundle::Bundle::at(path);
    if (!bundle || !bundle->infoDictionary()) return failure(kFileReadUnknown, "it is not an application.");
    auto executable = bundle->executablePath();
    if (!executable || !fs::is_regular_file(*executable, ec) || ::access(executable->c_str(), X_OK) != 0)
        return failure(kFileReadUnknown, "its executable is missing.");
    auto pid = task::startDetached(*executable, {}, task::Output::discarded, task::Lookup::asGiven);
    if (!pid) return failure(kFileReadUnknown, "its executable cannot be started.");
    return {RunningApplication{*pid, *executable, path}, std::nullopt};
}

}  // namespace

std::optional<URL> Workspace::urlForApplication(std::string_view bundleIdentifier) const {
    if (bundleIdentifier.empty()) return std::nullopt;
    const fs::path applications = installation::underSystemRoot("/Applications");
    std::vector<fs::path> inside;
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

void Workspace::openApplication(const URL& applicationURL, const OpenConfiguration&, OpenCompletion completion) const {
    openQueue().async([path = applicationURL.path(), isFile = applicationURL.isFileURL(), text = applicationURL.absoluteString(),
                       completion = std::move(completion)] {
        if (!isFile) {
            completion(std::nullopt, WorkspaceError{std::string(kCocoaErrorDomain), kFileReadUnknown,
                                                    "The application at " + text + " could not be opened: not a file URL."});
            return;
        }
        auto [running, error] = launch(path);
        completion(std::move(running), std::move(error));
    });
}

bool Workspace::open(const URL& url) const {
    if (url.isFileURL()) {
        auto [running, error] = launch(url.path());
        if (error) platform::log::nslog("appkit: " + error->description);
        return running.has_value();
    }
    const std::string text = url.absoluteString();
    if (text.empty() || text.front() == '-') {
        platform::log::nslog("appkit: will not open the URL \"" + text + "\"");
        return false;
    }
    return task::startDetached("/usr/bin/xdg-open", {text}, task::Output::discarded).has_value();
}

}  // namespace platform::appkit
