/*
 * Searches four fixed folders in order for an executable of the given name. It replaces this
 * process with the first one found, passing argv on unchanged.
 */
#include "outside/tools/LinuxProgram.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace outside::tools {

void execLinuxProgram(const std::string& name, char** argv) {
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const std::string program = folder + name;
        if (::access(program.c_str(), X_OK) == 0) {
            ::execv(program.c_str(), argv);
            // Reached only when execv failed; the search does not go on to the later folders.
            std::fprintf(stderr, "%s: cannot start %s: %s\n", name.c_str(), program.c_str(), std::strerror(errno));
            return;
        }
    }
    std::fprintf(stderr, "%s: no Linux program of that name\n", name.c_str());
}

}  // namespace outside::tools
