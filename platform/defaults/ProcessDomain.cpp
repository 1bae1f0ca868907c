#include "platform/defaults/ProcessDomain.h"

#include <errno.h>
#include <unistd.h>

#include <string_view>

#include "platform/bundle/Bundle.h"

namespace platform::defaults {

std::string processDomain() {
    if (auto identifier = bundle::Bundle::main().bundleIdentifier(); identifier && !identifier->empty())
        return *identifier;
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return program_invocation_short_name;
    std::string_view exe(path, static_cast<size_t>(n));
    // An executable replaced while running reads back with this mark; the name is still the one we ran as.
    constexpr std::string_view deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.substr(exe.size() - deleted.size()) == deleted)
        exe.remove_suffix(deleted.size());
    auto slash = exe.rfind('/');
    if (slash != std::string_view::npos) exe.remove_prefix(slash + 1);
    if (exe.empty()) return program_invocation_short_name;
    return std::string(exe);
}

}  // namespace platform::defaults
