/*
 * Tests shellReturnExitCode and shell, which run a program directly with an argument vector and
 * log three system lines: the command with its bracketed arguments, the exit code, and the output.
 * The tests drive a probe program by its first argument: "argv" echoes the rest NUL-terminated,
 * "fail" prints its text and exits with 1, "flood" writes a given number of bytes, and
 * "invalid-utf8" writes bytes that are not valid UTF-8. A program that cannot start yields
 * kCannotStartStatus and only two lines.
 */
#include "kestrane/Sources/util/Shell.h"

#include <gtest/gtest.h>

#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/task/ChildProcess.h"

namespace kestrane::util {
namespace {

// VX_BINARY_DIR is a build-time definition, so the probe is found inside the build tree.
const std::string kProbe = std::string(VX_BINARY_DIR) + "/platform/task/platform_task_probe";

// Builds what the probe echoes in "argv" mode, each argument followed by a NUL. For example,
// {"one", "two words"} gives "one\0two words\0".
std::string nulTerminated(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        out += t;
        out += '\0';
    }
    return out;
}

TEST(Shell, LogsTheCommandItsStatusAndItsOutputInOrder) {
    platform::log::Capture capture;
    // The mode word "argv" is not echoed, so the output holds only the two arguments after it.
    EXPECT_EQ(shellReturnExitCode(kProbe, {"argv", "one", "two words"}), 0);
    EXPECT_EQ(capture.systemLines(),
              (std::vector<std::string>{"Shell command! " + kProbe + " [\"argv\", \"one\", \"two words\"]",
                                        "Shell exit code: 0",
                                        "Shell Output: \n " + nulTerminated({"one", "two words"})}));
}

TEST(Shell, AnArgumentThatLooksLikeACommandLineReachesTheProgramAsOneArgument) {
    // The argument is full of shell syntax. Getting it back unchanged as a single argument shows
    // that no shell split or ran it.
    const std::string tricky = "a \"quoted\" name; rm -rf / && echo $(id) `id` > /tmp/x | cat\n'end'";
    platform::log::Capture capture;
    EXPECT_EQ(shellReturnExitCode(kProbe, {"argv", tricky}), 0);
    auto lines = capture.systemLines();
    ASSERT_EQ(lines.size(), 3u);
    // The log escapes the quotes and the newline the way bracketed does, so the whole command
    // stays on one log line.
    EXPECT_EQ(lines[0], "Shell command! " + kProbe +
                            " [\"argv\", \"a \\\"quoted\\\" name; rm -rf / && echo $(id) `id` > /tmp/x | cat\\n'end'\"]");
    EXPECT_EQ(lines[2], "Shell Output: \n " + nulTerminated({tricky}));
}

TEST(Shell, AFailingProgramsStatusIsReturnedAndItsErrorTextLogged) {
    platform::log::Capture capture;
    EXPECT_EQ(shellReturnExitCode(kProbe, {"fail", "chown: invalid user: 'nobody:wheel'"}), 1);
    auto lines = capture.systemLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Shell exit code: 1");
    EXPECT_EQ(lines[2], "Shell Output: \n chown: invalid user: 'nobody:wheel'");
}

TEST(Shell, FarMoreOutputThanAPipeHoldsCompletesAndIsLoggedWhole) {
    // A writer blocks once a pipe is full, so this finishes only if the output is drained while
    // the child runs.
    const size_t bytes = 6 * 1024 * 1024;
    platform::log::Capture capture;
    EXPECT_EQ(shellReturnExitCode(kProbe, {"flood", std::to_string(bytes)}), 0);
    auto lines = capture.systemLines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string prefix = "Shell Output: \n ";
    // The 4 is the "END\n" the probe appends after the requested bytes.
    ASSERT_EQ(lines[2].size(), prefix.size() + bytes + 4);
    EXPECT_EQ(lines[2].substr(0, prefix.size()), prefix);
    EXPECT_EQ(lines[2].substr(lines[2].size() - 4), "END\n");
}

TEST(Shell, AnEmptyArgumentListRunsTheProgramWithNoArguments) {
    platform::log::Capture capture;
    // The probe without a mode ends with status 2, which shows it ran with no argument at all.
    EXPECT_EQ(shellReturnExitCode(kProbe, {}), 2);
    auto lines = capture.systemLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Shell command! " + kProbe + " []");
}

TEST(Shell, OutputThatIsNotUtf8IsLoggedAsEmptyAndTheStatusStillReturned) {
    platform::log::Capture capture;
    EXPECT_EQ(shellReturnExitCode(kProbe, {"invalid-utf8"}), 0);
    auto lines = capture.systemLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "Shell Output: \n ");
}

// No exit-code or output line follows when the program cannot start. The second line names the
// path that could not be run.
TEST(Shell, AProgramThatCannotStartEndsTheCallAfterALineNamingIt) {
    const std::string missing = std::string(VX_BINARY_DIR) + "/no/such/program";
    platform::log::Capture capture;
    EXPECT_EQ(shellReturnExitCode(missing, {"x"}), platform::task::kCannotStartStatus);
    auto lines = capture.systemLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Shell command! " + missing + " [\"x\"]");
    EXPECT_NE(lines[1].find(missing), std::string::npos) << lines[1];
}

TEST(Shell, ShellLogsTheSameAndDropsTheStatus) {
    platform::log::Capture capture;
    shell(kProbe, {"fail", "oops"});
    EXPECT_EQ(capture.systemLines(), (std::vector<std::string>{"Shell command! " + kProbe + " [\"fail\", \"oops\"]",
                                                               "Shell exit code: 1", "Shell Output: \n oops"}));
}

// Run by ctest with VX_PROGRAM_FOLDER set to a folder whose "chown" is the probe (see CMakeLists.txt).
TEST(ShellProgramFolder, AFakeInTheProgramFolderRunsInPlaceOfTheSystemProgram) {
    // Without the setting, the fake chown is not installed, so the call would reach the real
    // system program.
    if (platform::installation::settings().programFolder.empty()) GTEST_SKIP() << "VX_PROGRAM_FOLDER is not set";
    platform::log::Capture capture;
    EXPECT_EQ(shellReturnExitCode("/usr/sbin/chown", {"argv", "root:wheel", "/Library/Acme Data"}), 0);
    auto lines = capture.systemLines();
    ASSERT_EQ(lines.size(), 3u);
    // The log names the macOS path; the fake received the arguments unchanged.
    EXPECT_EQ(lines[0], "Shell command! /usr/sbin/chown [\"argv\", \"root:wheel\", \"/Library/Acme Data\"]");
    EXPECT_EQ(lines[2], "Shell Output: \n " + nulTerminated({"root:wheel", "/Library/Acme Data"}));
}

}  // namespace
}  // namespace kestrane::util
