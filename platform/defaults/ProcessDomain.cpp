/*
 * Picks the defaults domain: a non-empty main-bundle identifier, else the executable path's last
 * component, else the libc short invocation name when there is no executable or that component is
 * empty.
 */
#include "platform/defaults/ProcessDomain.h"

#include <errno.h>

#include <string_view>

#include "platform/bundle/Bundle.h"
#include "platform/process/Executable.h"

namespace platform::defaults {

std::string processDomain() {
    if (auto identifier = bundle::Bundle::main().bundleIdentifier(); identifier && !identifier->empty())
        return *identifier;
    // An executable replaced while running still has the name we ran as.
    const std::optional<process::Executable> executable = process::ownExecutable();
    if (!executable) return program_invocation_short_name;
    std::string_view exe = executable->path;
    auto slash = exe.rfind('/');
    // "/usr/bin/vxd" leaves "vxd".
    if (slash != std::string_view::npos) exe.remove_prefix(slash + 1);
    if (exe.empty()) return program_invocation_short_name;
    return std::string(exe);
}

}  // namespace platform::defaults
