#include "platform/task/ProgramTable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace platform::task {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string joined(std::string_view folder, std::string_view name) {
    std::string out(folder);
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += '/';
    out += name;
    return out;
}

bool isSystemFolder(std::string_view folder) {
    return folder == "/bin" || folder == "/sbin" || folder == "/usr/bin" || folder == "/usr/sbin";
}

}  // namespace

const std::vector<std::string>& macOSOnlyPrograms() {
    // sysext-approve stands in for the system settings' approval of system extensions.
    static const std::vector<std::string> names{"hdiutil", "ditto", "xattr", "spctl", "codesign", "launchctl",
                                                "open", "sysext-approve"};
    return names;
}

const std::vector<std::string>& macOSCompatiblePrograms() {
    static const std::vector<std::string> names{"chmod", "chown"};
    return names;
}

ProgramTable::ProgramTable(const installation::Settings& settings, std::vector<std::string> linuxFolders)
    : settings_(settings), linuxFolders_(std::move(linuxFolders)) {}

std::string ProgramTable::resolve(std::string_view macPath) const {
    if (macPath.empty() || macPath.front() != '/') return std::string(macPath);
    size_t slash = macPath.rfind('/');
    // For "/usr/bin/tar", slash is 8, so folder is "/usr/bin" and name is "tar"; for "/chmod" the
    // folder is "/", which is no system folder.
    std::string_view folder = slash == 0 ? std::string_view("/") : macPath.substr(0, slash);
    std::string_view name = macPath.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::string(macPath);

    if (!isSystemFolder(folder)) return std::string(macPath);

    // An empty program folder skips the fake lookup entirely, so "/chmod" is never probed.
    if (!settings_.programFolder.empty()) {
        std::string fake = joined(settings_.programFolder, name);
        if (isExecutableFile(fake)) return fake;
    }
    for (const auto* standIns : {&macOSOnlyPrograms(), &macOSCompatiblePrograms()})
        if (std::find(standIns->begin(), standIns->end(), name) != standIns->end())
            return joined(settings_.toolsFolder, name);

    std::string same(macPath);
    if (isExecutableFile(same)) return same;
    for (const std::string& f : linuxFolders_) {
        std::string candidate = joined(f, name);
        if (isExecutableFile(candidate)) return candidate;
    }
    std::string standIn = joined(settings_.toolsFolder, name);
    if (isExecutableFile(standIn)) return standIn;
    // Nothing executable was found anywhere, so the caller gets back exactly what it passed.
    return same;
}

std::string resolveProgram(std::string_view macPath) {
    static const ProgramTable table(installation::settings());
    return table.resolve(macPath);
}

}  // namespace platform::task
