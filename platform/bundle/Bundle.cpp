/*
 * Builds Bundle values from a folder and its Info.plist. main() finds the running executable's
 * bundle once, and at() reads Contents/Info.plist of a folder that exists. withInfoPlist turns a
 * failed read, or a top level that is no dictionary, into a problem text and leaves the bundle
 * with no information dictionary. The lookups then read that dictionary, and they refuse names
 * that contain '/'.
 */
#include "platform/bundle/Bundle.h"

#include <unistd.h>

#include <filesystem>

#include "platform/log/Log.h"
#include "platform/process/Executable.h"
#include "platform/process/ExecutableBundle.h"

namespace platform::bundle {

const Bundle& Bundle::main() {
    static const Bundle bundle = [] {
        const std::optional<process::Executable> running = process::ownExecutable();
        // With no executable path the empty string goes on, which gives an empty folder below.
        const std::string exe = running ? running->path : std::string();
        std::optional<Bundle> found;
        if (auto path = process::bundlePathOfExecutable(exe)) found = at(*path);
        // An executable outside any bundle takes its own folder, where a missing Info.plist is no
        // problem because required is false.
        if (!found) {
            std::string folder = std::filesystem::path(exe).parent_path().string();
            found = withInfoPlist(folder, folder + "/Info.plist", false);
        }
        // found is always set here, since withInfoPlist always returns a Bundle; the lambda runs
        // only on the first call, so this is logged once.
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
        // The value is dropped, so infoDictionary() is empty whenever a problem is recorded.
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
    // A name holding '/' could point outside Contents/MacOS, so it gives no path, as an empty name
    // does.
    if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
    return path_ + "/Contents/MacOS/" + *name;
}

std::optional<std::string> Bundle::pathForResource(std::string_view name) const {
    // The same rule keeps resource names inside Contents/Resources; existence is checked at every
    // call.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::string p = path_ + "/Contents/Resources/" + std::string(name);
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return std::nullopt;
    return p;
}

}  // namespace platform::bundle
