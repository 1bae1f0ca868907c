// Test support: a program running in a process of its own, with every line it logs (standard error and
// standard output together) read back as it comes, so that a test waits for a line rather than for time;
// NSLog lines ("<date> <time> <name>[<pid>:<thread>] <text>", continuation lines opening with a tab) are
// kept as their text. A test may write to its standard input, wait for its exit status, and kill it.
//
// The process is killed with SIGKILL and reaped when the object goes, so no test leaves one behind (a
// program it started in a session of its own is the test's to end). Every member is safe from any thread.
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

class LoggedProcess {
public:
    struct Options {
        std::vector<std::string> arguments;
        // "NAME=value" entries on top of the test's own environment; "NAME" alone removes that variable.
        std::vector<std::string> environment;
        // Empty: the test's own.
        std::string workingDirectory;
        // A pipe that write() feeds; otherwise standard input is /dev/null.
        bool withInput = false;
    };

    struct Line {
        pid_t thread = 0;  // 0 for a line that is no NSLog line
        std::string text;
    };

    // Throws std::runtime_error when the program cannot be started.
    LoggedProcess(const std::string& program, Options options);
    ~LoggedProcess();
    LoggedProcess(const LoggedProcess&) = delete;
    LoggedProcess& operator=(const LoggedProcess&) = delete;

    pid_t pid() const { return pid_; }

    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    long count(const std::string& text) const;
    long countStarting(const std::string& start) const;

    // Wait until the lines satisfy the predicate; false on time-out, or once the output has ended without.
    bool waitUntil(const std::function<bool(const std::vector<Line>&)>& predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool waitForLine(const std::string& text, long times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool waitForLineStarting(const std::string& start, long times = 1,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // Writes to its standard input (Options::withInput); false when it cannot.
    bool write(const std::string& text);

    // The exit status (128 + the signal for a killed process) once it has ended; none on time-out.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Whether it still runs.
    bool running();
    // SIGKILL, then reaps it; later calls do nothing.
    void kill();

private:
    void readOutput(int fd, int stopFd);
    void add(const std::string& raw);

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int input_ = -1;
    int stopWrite_ = -1;
    std::thread reader_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Line> lines_;
    bool ended_ = false;
    std::optional<int> status_;
};

}  // namespace platform::testing
