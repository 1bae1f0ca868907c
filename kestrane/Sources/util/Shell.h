// The child-process runners that Selvane runs every system program through: a program path and an
// argument list go straight to the task layer, which never involves a shell, so no name or path in an
// argument is ever parsed as a command line. Program paths are macOS paths, resolved by the task layer's
// program table.
//
// Each call blocks its calling thread until the child has exited; calls keep no state between them and
// each has its own child and pipe, so calls from different threads do not interfere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrane::util {

// Runs the program with standard output and standard error on one pipe, read until the program exits, and logs
// "Shell command! ...", "Shell exit code: ..." and "Shell Output: ..." (output that is not UTF-8 is logged
// as an empty text). Returns the exit status; a program that cannot be started is logged by name and
// gives platform::task::kCannotStartStatus.
std::int32_t shellReturnExitCode(const std::string& program, const std::vector<std::string>& arguments);

// As shellReturnExitCode, dropping the status.
void shell(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace kestrane::util
