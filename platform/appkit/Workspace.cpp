#include "platform/appkit/Workspace.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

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

}  // namespace platform::appkit
