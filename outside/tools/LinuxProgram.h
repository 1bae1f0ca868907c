// For the stand-ins that pass every use they do not translate on to the Linux program of the same name.
#pragma once

#include <string>

namespace outside::tools {

// Replaces this process with the Linux program `name` (from /usr/bin, /bin, /usr/sbin or /sbin) and the
// same arguments (argv[0] kept), so that its output and status are exactly the Linux program's. Returns only
// when that program cannot be started, having printed why; the caller exits with 127 then.
void execLinuxProgram(const std::string& name, char** argv);

}  // namespace outside::tools
