// Stands in for NSBundle: a bundle folder ("X.app", "X.systemextension") with its Contents/Info.plist.
//
// The main bundle is found from the running executable: the bundle that holds it by the rule of
// platform/process/ExecutableBundle.h ("X.app/Contents/MacOS/<name>" belongs to "X.app"); any other
// executable's main bundle is its own folder, without an information dictionary unless an Info.plist lies
// beside it. Bundles are read once and immutable afterwards, so every member is safe on any thread. A macOS
// build maps this to NSBundle.mainBundle, bundlePath, bundleIdentifier and objectForInfoDictionaryKey:.
//
// An Info.plist that cannot be used (missing from a bundle, a folder or a FIFO in its place, unreadable,
// no property list, no dictionary at its top) leaves the bundle without an information dictionary; the main
// bundle logs why, once, when it is first used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/bundle/PropertyList.h"

namespace platform::bundle {

class Bundle {
public:
    // The bundle of the running executable; made once, on first use.
    static const Bundle& main();
    // The bundle at `path`; none when the folder does not exist.
    static std::optional<Bundle> at(const std::string& path);

    const std::string& bundlePath() const { return path_; }
    // The Info.plist dictionary; none when the bundle has none or it does not parse.
    const std::optional<PropertyList>& infoDictionary() const { return info_; }
    // Why there is no information dictionary ("<path>: it is a folder"); empty when there is one, and for an
    // unbundled executable's folder without an Info.plist, which is expected to have none.
    const std::string& infoDictionaryProblem() const { return infoProblem_; }
    const PropertyList* objectForInfoDictionaryKey(std::string_view key) const;
    // A text value of the information dictionary; none when missing or not a text.
    std::optional<std::string> textForInfoDictionaryKey(std::string_view key) const;
    std::optional<std::string> bundleIdentifier() const { return textForInfoDictionaryKey("CFBundleIdentifier"); }
    // Contents/MacOS/<CFBundleExecutable>, when the key is there.
    std::optional<std::string> executablePath() const;
    // Contents/Resources/<name>, when that file exists.
    std::optional<std::string> pathForResource(std::string_view name) const;

private:
    Bundle(std::string path, std::optional<PropertyList> info, std::string infoProblem)
        : path_(std::move(path)), info_(std::move(info)), infoProblem_(std::move(infoProblem)) {}
    // Reads an Info.plist; a missing one is a problem only where `required`.
    static Bundle withInfoPlist(std::string path, const std::string& infoPlist, bool required);

    std::string path_;
    std::optional<PropertyList> info_;
    std::string infoProblem_;
};

}  // namespace platform::bundle
