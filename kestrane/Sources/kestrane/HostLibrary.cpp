/*
 * Name helpers that turn a host's bundle path into its bundle name and that name into an owner
 * name.
 */
#include "kestrane/Sources/kestrane/HostLibrary.h"

namespace kestrane {

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    size_t slash = path.rfind('/');
    // A path without a slash is returned whole; the empty path gives the empty text.
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ownerNameFromBundleName(std::string_view name) {
    size_t dot = name.rfind('.');
    // A leading dot only, as in ".app", also gives the empty text.
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(0, dot));
}

}  // namespace kestrane
