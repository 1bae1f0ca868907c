// Test support: a program in a process of its own, its standard output and standard error read as one
// stream of lines in the order written (an NSLog line parsed into its process, thread and text), and
// optionally its standard input fed by the test. A program whose console output is checked byte for byte
// keeps its standard output apart instead. Every test that runs a program (the services from their
// bundles, test peers, tools) runs it through this class; the service fixtures add only their defaults.
//
// The process gets SIGKILL should the starting thread end first (a test killed for taking too long), and is
// killed and reaped when the object goes, so no test leaves one behind. A reader thread of its own records
// the lines; every member is safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

class ProgramProcess {
public:
    struct Line {
        std::string raw;   // as written, without its line feed
        std::string text;  // an NSLog line's text after "<name>[<pid>:<thread>] "; else the raw line
        bool logged = false;  // whether it is an NSLog line
        pid_t thread = 0;     // an NSLog line's thread
        pid_t process = 0;    // an NSLog line's process: the program's, or one that it started
        // Written by the main thread of the process that logged it.
        bool mainThread() const { return logged && thread == process; }
    };

    struct Options {
        std::string executable;
        std::vector<std::string> arguments;
        // "NAME=value" entries over the test's own environment.
        std::vector<std::string> environment;
        // A pipe that input() writes to; otherwise /dev/null.
        bool feedInput = false;
        std::string workingFolder;  // empty: the test's own
        // Standard output in a pipe of its own, kept exactly as written (standardOutput()); lines() then
        // hold standard error only.
        bool separateStandardOutput = false;
        // Standard output to /dev/null; lines() hold standard error only.
        bool discardStandardOutput = false;
        // Runs the program as this user and group, without supplementary groups; the test must be root.
        std::optional<uid_t> user = std::nullopt;
        // Leaves out the installation settings (VX_*) of the test's own environment: the program gets only
        // those of `environment`.
        bool withoutInheritedSettings = false;
        // Shows every line with the test's output as it comes.
        bool echo = true;
    };

    explicit ProgramProcess(Options options);
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes to the program's standard input; false when it is closed.
    bool input(const std::string& text);
    void closeInput();

    std::vector<Line> lines() const;
    // Waits until the lines as a whole satisfy the predicate; false on time-out or once the output has ended.
    bool waitUntil(const std::function<bool(const std::vector<Line>&)>& predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until `times` lines satisfy the predicate; false on time-out or once the output has ended.
    bool waitFor(const std::function<bool(const Line&)>& predicate, long times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool waitForText(const std::string& text, long times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool waitForTextStarting(const std::string& start, long times = 1,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    long count(const std::function<bool(const Line&)>& predicate) const;
    // While off, lines are dropped as they come: neither shown nor kept (a benchmark's flood of them).
    void setRecording(bool on);

    // With separateStandardOutput: every byte written to standard output so far, and its complete lines.
    std::string standardOutput() const;
    std::vector<std::string> standardOutputLines() const;
    // With separateStandardOutput: waits for a complete line of standard output equal to `line`; false on
    // time-out or once the output has ended without it.
    bool waitForOutputLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // With separateStandardOutput: the complete lines of standard output once it has ended (or the time-out
    // has passed).
    std::vector<std::string> readOutputToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Waits for the program to end by itself, and for its output to be read to the end (unless a child it
    // left holds the output until the time-out): its exit status, or 128 + the signal that ended it; none
    // when it still runs after the time-out.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Whether it has not ended yet.
    bool running();

    // Sends the signal and waits for the end; the exit status, or 128 + the signal that ended it.
    int stop(int signal);
    // SIGKILL and reaps it; later calls do nothing.
    void kill();

private:
    void read(int linesFd, int outputFd, int stopFd);
    void reap(int status);

    pid_t pid_ = -1;
    int pidfd_ = -1;  // becomes readable when the program ends
    int input_ = -1;
    int stopReading_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Line> lines_;
    std::string standardOutput_;
    bool ended_ = false;
    bool recording_ = true;
    const bool echo_;
};

// A program that reports on standard output, one line per thing it did ("ready", "reply <text>"), with
// these "NAME=value" entries over the test's environment; its log stays apart in lines().
ProgramProcess::Options reportingProgram(std::string executable, std::vector<std::string> arguments,
                                         std::vector<std::string> environment = {});

}  // namespace platform::testing
