// Stands in for NSTask and NSPipe: runs a program as a child process with an argument vector, never
// through a shell, so that no argument is ever parsed as a command line.
//
// Every function is safe to call from any thread at once; each call has its own child and pipe and keeps
// no state. run() blocks its calling thread until the child has exited (not until the pipe's end, which a
// grandchild that inherited it may hold open for good); a pipe still held then is read and dropped by a
// detached thread of its own until its last writer closes it. The child inherits the caller's
// environment (unless said otherwise below) and working directory, has its signal mask emptied and every
// signal at its default action, and inherits no descriptor but standard input, output and error.
//
// A macOS build maps run() to NSTask with launchPath, arguments and one NSPipe set as standardOutput (and
// standardError), readDataToEndOfFile and waitUntilExit; startDetached() to NSTask.launch alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::task {

// The status of a program that could not be started (missing, not executable), as shells report it.
inline constexpr std::int32_t kCannotStartStatus = 127;
// The status of a child that started but whose end could not be observed (a host process that ignores
// SIGCHLD has its children reaped by the kernel). Non-zero, so that it never reads as success.
inline constexpr std::int32_t kUnknownStatus = -1;

// Where the child's standard output and standard error go.
enum class Output {
    inherited,                // both where the caller's go
    standardOutput,           // standard output to the pipe; standard error where the caller's goes
    standardOutputAndError,   // both to the one pipe, interleaved as written
    discarded,                // standard input, output and error on /dev/null
};

// How the program path is read.
enum class Lookup {
    programTable,  // a macOS path, resolved through the program table (ProgramTable.h)
    asGiven,       // a path on this system, run as it is
};

struct Result {
    bool started = false;
    // The exit status; 128 + the signal's number for a child killed by a signal; kCannotStartStatus when
    // the program could not be started.
    std::int32_t status = kCannotStartStatus;
    // Everything the child wrote to the pipe, and whatever its own children had written there when it
    // exited; empty with Output::inherited.
    std::string output;
};

// Runs the program with the arguments, reads the pipe while the child runs and waits for it to exit.
// A program that cannot be started gets a log line naming it.
Result run(std::string_view program, const std::vector<std::string>& arguments, Output output,
           Lookup lookup = Lookup::programTable);

// Starts the program and returns at once, without capturing anything: its output is inherited or
// discarded (discarded also gives it /dev/null as standard input, for a child that outlives its caller). The child is reaped when it exits,
// so a long-running caller collects no zombies. With an environment ("NAME=value" entries) the child gets
// exactly that one in place of the caller's. Returns the child's process id, or nullopt (with a log line
// naming the program) when it could not be started. The id may be reused once the child has exited.
std::optional<pid_t> startDetached(std::string_view program, const std::vector<std::string>& arguments,
                                   Output output = Output::inherited, Lookup lookup = Lookup::programTable,
                                   const std::optional<std::vector<std::string>>& environment = std::nullopt);

// How a service starts: in a session of its own (no terminal of the caller's can end it), with standard
// input on /dev/null and standard output and error appended to `logFile` (created 0644 when missing; a
// link or other non-regular file there is refused), and exactly `environment` ("NAME=value") as its
// environment.
struct ServiceOptions {
    std::vector<std::string> environment;
    std::string logFile;
};

// Starts a program as a service and returns at once; it is reaped if it ends while the caller runs, and
// outlives the caller otherwise. The process id, or nullopt with a log line naming the program.
std::optional<pid_t> startService(std::string_view program, const std::vector<std::string>& arguments,
                                  const ServiceOptions& options);

// The program's standard output decoded as UTF-8, for the output-capturing runner: standard error is not
// redirected, the exit status is not looked at, and the result is empty when the bytes are not valid
// UTF-8 or the program could not be started.
std::string standardOutputText(std::string_view program, const std::vector<std::string>& arguments);

// The bytes as text when they are valid UTF-8 (as NSString decodes them), else the empty text.
std::string utf8OrEmpty(std::string bytes);

}  // namespace platform::task
