// The program table: the system names programs by their macOS paths ("/usr/bin/hdiutil",
// "/usr/sbin/chown", "/bin/launchctl") and never changes their argument lists; this decides which
// program runs for such a path on this system.
//
// For a system program (one in /bin, /sbin, /usr/bin or /usr/sbin):
//   1. a program of the same file name in the installation's program folder (tests put fakes there);
//   2. for a program that only macOS has, or whose macOS uses Linux's does not understand (chmod's access
//      entries, chown's group "wheel"), the project's stand-in in the tools folder;
//   3. otherwise the Linux program: the same path, else the same name in the Linux system folders;
//   4. otherwise the stand-in of that name when the tools folder has one, else the path unchanged (starting
//      it then fails with a log line naming it).
// Any other path (an installer inside a host application) is used as it is: the code composes such
// locations already placed under the system root.
//
// Resolution only reads the file system and settings fixed at start, so it is safe from any thread.
// A macOS build needs no table: every path is used as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/installation/InstallationSettings.h"

namespace platform::task {

// Programs that only macOS has; the tools folder always holds their stand-ins, even where Linux has a
// program of the same name that does something else (Debian's "open", for one).
const std::vector<std::string>& macOSOnlyPrograms();
// Programs that Linux has but whose macOS uses it does not all understand; their stand-ins translate those
// and pass every other use to the Linux program.
const std::vector<std::string>& macOSCompatiblePrograms();

class ProgramTable {
public:
    explicit ProgramTable(const installation::Settings& settings,
                          std::vector<std::string> linuxFolders = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"});

    // The path to start for the given macOS program path.
    std::string resolve(std::string_view macPath) const;

private:
    installation::Settings settings_;
    std::vector<std::string> linuxFolders_;
};

// Resolves through the table of the process's installation settings.
std::string resolveProgram(std::string_view macPath);

}  // namespace platform::task
