/*
 * Runs a program through the task layer with output and error merged, logs the command with its
 * quoted arguments, then the exit status and captured output, and returns the status.
 */
#include "kestrane/Sources/util/Shell.h"

#include "kestrane/Sources/util/TextForms.h"
#include "platform/log/Log.h"
#include "platform/task/ChildProcess.h"

namespace kestrane::util {

std::int32_t shellReturnExitCode(const std::string& program, const std::vector<std::string>& arguments) {
    platform::log::nslog("Shell command! " + program + " " + bracketed(arguments));
    platform::task::Result result =
        platform::task::run(program, arguments, platform::task::Output::standardOutputAndError);
    if (!result.started) return result.status;  // the task layer has logged which program
    std::string output = platform::task::utf8OrEmpty(std::move(result.output));
    platform::log::nslog("Shell exit code: " + std::to_string(result.status));
    platform::log::nslog("Shell Output: \n " + output);
    return result.status;
}

// The status is discarded, so a failed or unstartable program shows only in the log.
void shell(const std::string& program, const std::vector<std::string>& arguments) {
    shellReturnExitCode(program, arguments);
}

}  // namespace kestrane::util
