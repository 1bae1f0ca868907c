// Test support: the Halvek daemon in a process of its own, started from a bundle with the given
// environment, its log lines (standard error and output) read as they come and parsed from NSLog's shape.
// The process is killed with SIGKILL and reaped when the object goes, and it gets SIGKILL as well should the
// starting thread end first (a test killed for taking too long), so no test leaves one behind.
//
// Each object belongs to one test thread, which must outlive the process; its lines are recorded by a reader
// thread of its own.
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

namespace halvek::testing {

using namespace std::chrono_literals;

struct LogLine {
    bool mainThread = false;  // written by the process's main thread
    std::string text;         // without NSLog's prefix
};

class HalvekProcess {
public:
    struct Options {
        // The bundle whose Contents/MacOS/Halvek runs.
        std::string bundle;
        // "NAME=value" entries over the inherited environment.
        std::vector<std::string> environment;
        // Runs the daemon as this user and group, without supplementary groups; the caller must be root.
        std::optional<uid_t> user;
    };

    explicit HalvekProcess(Options options);
    ~HalvekProcess();
    HalvekProcess(const HalvekProcess&) = delete;
    HalvekProcess& operator=(const HalvekProcess&) = delete;

    pid_t pid() const { return pid_; }

    std::vector<LogLine> lines() const;
    std::vector<std::string> texts() const;
    std::vector<std::string> mainThreadTexts() const;

    // Waits until the lines as a whole satisfy the predicate; false on time-out.
    bool waitUntil(const std::function<bool(const std::vector<LogLine>&)>& predicate,
                   std::chrono::milliseconds timeout = 30s) const;
    // Waits until `text` has been logged `times` times.
    bool waitForLine(const std::string& text, long times = 1, std::chrono::milliseconds timeout = 30s) const;
    bool waitForLineStarting(const std::string& prefix, std::chrono::milliseconds timeout = 30s) const;

    // Whether the process still runs (an ended one is reaped here).
    bool running();
    // SIGKILL, then reaps it.
    void kill();

private:
    void readOutput();

    pid_t pid_ = -1;
    int output_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LogLine> lines_;
};

// Position of the first line equal to `text` at or after `from`; -1 when none.
long indexOf(const std::vector<std::string>& texts, const std::string& text, long from = 0);
long countOf(const std::vector<std::string>& texts, const std::string& text);

}  // namespace halvek::testing
