// Test support: the extension `Selvane` running from its bundle in a process of its own, with every line it
// logs read back as it comes, so that a test waits for a line rather than for time.
//
// The process is killed with SIGKILL and reaped when the object goes (or by kill()), so no test leaves one
// behind. The log reader runs on a thread of its own; every member is safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace selvane::testing {

// The executable that the build puts into the extension's bundle.
std::string extensionExecutable();

class ExtensionProcess {
public:
    // One line that the extension logged: NSLog's "<date> <time> Selvane[<pid>:<thread>] <text>", or a
    // continuation line of the entry before it, kept whole with its opening tab (thread 0).
    struct Line {
        pid_t thread = 0;
        std::string text;
    };

    // Starts `executable` with the test's environment and these "NAME=value" entries on top. Throws
    // std::runtime_error when it cannot start.
    explicit ExtensionProcess(const std::vector<std::string>& environment,
                              const std::string& executable = extensionExecutable());
    ~ExtensionProcess();
    ExtensionProcess(const ExtensionProcess&) = delete;
    ExtensionProcess& operator=(const ExtensionProcess&) = delete;

    pid_t pid() const { return pid_; }

    std::vector<Line> lines() const;
    // The texts of the lines that the main thread logged, in order.
    std::vector<std::string> mainThreadTexts() const;
    long count(const std::string& text) const;
    long countStarting(const std::string& start) const;

    // Waits until `times` lines satisfy the predicate; false on time-out or once the process has ended
    // and its log is read to the end.
    bool waitFor(const std::function<bool(const Line&)>& predicate, long times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    // Waits until the lines as a whole satisfy the predicate.
    bool waitUntil(const std::function<bool(const std::vector<Line>&)>& predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    bool waitForLine(const std::string& text, long times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    bool waitForLineStarting(const std::string& start, long times = 1,
                             std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

    // While off, lines are dropped as they come: neither shown nor kept (a benchmark's flood of them).
    void setRecording(bool on);

    // Whether the process still runs (it has not ended by itself).
    bool running();
    // SIGKILL, then reaps it; later calls do nothing.
    void kill();

private:
    void readLog(int fd, int stopFd);
    void add(const std::string& raw);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int stopWrite_ = -1;
    std::thread reader_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Line> lines_;
    bool ended_ = false;
    bool recording_ = true;
};

}  // namespace selvane::testing
