// Internal to the sysext layer: what activating and deactivating does to an extension on this machine.
// An installed extension is a copy of its bundle in the system root's "/Library/SystemExtensions/", and
// runs as a service: its executable in a session of its own, with the installation's settings as its
// environment and its output appended to its log (ExtensionRecord::logPath). Blocking calls, made on the
// manager's queue only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/sysext/ExtensionRecord.h"

namespace platform::sysext::detail {

// Copies the bundle to `target`, replacing whatever is there: through a fresh folder beside it, links
// copied as links (never followed), nothing writable by group or others. The reason when it failed.
std::optional<std::string> installBundle(const std::string& source, const std::string& target);

// Whether two bundles hold the same Info.plist and executable.
bool sameBundle(const std::string& a, const std::string& b, const std::string& executableName);

// Whether the process runs the executable (so a reused process id never counts).
bool runs(pid_t pid, const std::string& executable);

// Ends the process if it still runs the executable: SIGTERM, then SIGKILL after `grace`.
void stop(pid_t pid, const std::string& executable, std::chrono::milliseconds grace = std::chrono::seconds(5));

// Starts the installed executable as a service; its process id or the reason.
struct Started {
    pid_t pid = 0;
    std::string problem;
};
Started start(const std::string& executable, const std::string& logPath);

// Waits until the mach service listens, the process has ended or the time is up; whether it listens.
bool waitUntilListening(const std::string& machServiceName, pid_t pid, std::chrono::milliseconds limit);

}  // namespace platform::sysext::detail
