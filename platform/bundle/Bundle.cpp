#include "platform/bundle/Bundle.h"

#include <unistd.h>

#include <filesystem>

#include "platform/log/Log.h"

namespace platform::bundle {

namespace {

std::string runningExecutable() {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    constexpr std::string_view deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe;
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::optional<std::string> Bundle::bundlePathOfExecutable(std::string_view executablePath) {
    std::filesystem::path exe(executablePath);
    std::filesystem::path macos = exe.parent_path();
    std::filesystem::path contents = macos.parent_path();
    std::filesystem::path bundle = contents.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    std::string name = bundle.filename().string();
    if (name.empty() || name == ".app" || name == ".systemextension") return std::nullopt;
    if (!endsWith(name, ".app") && !endsWith(name, ".systemextension")) return std::nullopt;
    return bundle.string();
}

const Bundle& Bundle::main() {
    static const Bundle bundle = [] {
        std::string exe = runningExecutable();
        std::optional<Bundle> found;
        if (auto path = bundlePathOfExecutable(exe)) found = at(*path);
        if (!found) {
            std::string folder = std::filesystem::path(exe).parent_path().string();
            found = withInfoPlist(folder, folder + "/Info.plist", false);
        }
        if (!found->infoProblem_.empty())
            log::nslog("The main bundle " + found->path_ + " has no usable Info.plist (" + found->infoProblem_ +
                       "); it is read as having none");
        return *found;
    }();
    return bundle;
}

std::optional<Bundle> Bundle::at(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
    return withInfoPlist(path, path + "/Contents/Info.plist", true);
}

Bundle Bundle::withInfoPlist(std::string path, const std::string& infoPlist, bool required) {
    PropertyListFile read = PropertyList::read(infoPlist);
    std::string problem;
    if (!read.value) {
        if (required || !read.missing) problem = infoPlist + ": " + read.problem;
    } else if (!read.value->dictionary()) {
        problem = infoPlist + ": its top level is no dictionary";
        read.value.reset();
    }
    return Bundle(std::move(path), std::move(read.value), std::move(problem));
}

const PropertyList* Bundle::objectForInfoDictionaryKey(std::string_view key) const {
    return info_ ? (*info_)[key] : nullptr;
}

std::optional<std::string> Bundle::textForInfoDictionaryKey(std::string_view key) const {
    const PropertyList* v = objectForInfoDictionaryKey(key);
    if (!v || !v->text()) return std::nullopt;
    return *v->text();
}

std::optional<std::string> Bundle::executablePath() const {
    auto name = textForInfoDictionaryKey("CFBundleExecutable");
    if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
    return path_ + "/Contents/MacOS/" + *name;
}

std::optional<std::string> Bundle::pathForResource(std::string_view name) const {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::string p = path_ + "/Contents/Resources/" + std::string(name);
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return std::nullopt;
    return p;
}

}  // namespace platform::bundle
