/*
 * Finds the bundle from the path's text alone: it takes each "/Contents/MacOS/" from the last one
 * backwards, and answers with the first prefix whose last component is a bundle name.
 */
#include "platform/process/ExecutableBundle.h"

namespace platform::process {

namespace {

// The name must be longer than its extension, so a bare ".app" or ".systemextension" is no bundle.
bool isBundleName(std::string_view name) {
    for (std::string_view extension : {std::string_view(".app"), std::string_view(".systemextension")})
        if (name.size() > extension.size() && name.ends_with(extension)) return true;
    return false;
}

}  // namespace

std::optional<std::string> bundlePathOfExecutable(std::string_view executablePath) {
    constexpr std::string_view kMacOS = "/Contents/MacOS/";
    if (executablePath.ends_with('/')) return std::nullopt;  // a folder, not an executable
    // From the end, so that the innermost bundle wins.
    for (std::size_t at = executablePath.rfind(kMacOS); at != std::string_view::npos && at > 0;
         at = executablePath.rfind(kMacOS, at - 1)) {
        // The loop stops once `at` reaches 0, so an empty prefix is never checked and `at - 1`
        // never wraps.
        const std::string_view bundle = executablePath.substr(0, at);
        const std::size_t slash = bundle.rfind('/');
        // With no slash, as in "Acme.app/Contents/MacOS/Acme", the whole prefix is the name.
        const std::string_view name = slash == std::string_view::npos ? bundle : bundle.substr(slash + 1);
        if (isBundleName(name)) return std::string(bundle);
    }
    return std::nullopt;
}

}  // namespace platform::process
