// Test support: a child process with its standard output on a pipe, read line by line with time-outs.
// The child is killed with SIGKILL and reaped when the object goes, so no test leaves one behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace platform::xpc::testing {

// Owns one spawned child and the read end of its standard output pipe. Lines accumulate in lines_
// across calls, and a partial last line waits in pending_ until its line feed arrives.
class TestChild {
public:
    // `environment` entries ("NAME=value") override the inherited ones.
    TestChild(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment = {}) {
        int fds[2];
        // O_CLOEXEC keeps both pipe ends out of the child except for the copy placed on its
        // standard output, since dup2 clears that flag on the duplicate.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        output_ = fds[0];
        std::map<std::string, std::string> variables;
        // Inherited variables go in first so that an entry of `environment` with the same name
        // replaces them. Entries without '=' are dropped, and the map sorts the result by name.
        // Example: PATH=/bin inherited and PATH=/x given yields PATH=/x.
        for (char** e = environ; *e; ++e) add(variables, *e);
        for (const std::string& e : environment) add(variables, e);
        std::vector<std::string> envText;
        for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
        std::vector<char*> envp, argv;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argText{program};
        argText.insert(argText.end(), arguments.begin(), arguments.end());
        for (std::string& a : argText) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        // Standard input and standard error are inherited from the test, and the program path is
        // used as given, with no PATH search.
        int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (error != 0) {
            ::close(output_);
            throw std::runtime_error("cannot start " + program);
        }
    }
    ~TestChild() {
        kill();
        ::close(output_);
    }
    TestChild(const TestChild&) = delete;
    TestChild& operator=(const TestChild&) = delete;

    pid_t pid() const { return pid_; }

    // Reads until a line equal to `line` (or starting with it, when `prefix`) arrives; false when the child
    // closed its output or the time-out passed first.
    bool waitForLine(std::string_view line, bool prefix = false,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Each call scans every line gathered so far from the start, so a line read by an earlier
        // call can satisfy this one too.
        std::size_t checked = 0;
        for (;;) {
            for (; checked < lines_.size(); ++checked) {
                const std::string& l = lines_[checked];
                if (l == line || (prefix && l.rfind(line, 0) == 0)) return true;
            }
            // readSome returns false on time-out, poll failure or end of output, and all three end
            // the wait alike.
            if (!readSome(deadline)) return false;
        }
    }

    // Everything the child writes until it ends (or the time-out passes).
    std::vector<std::string> readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Reads until end of output or the deadline. A trailing piece without a line feed stays in
        // pending_ and is not returned.
        while (readSome(deadline)) {
        }
        return lines_;
    }

    const std::vector<std::string>& lines() const { return lines_; }

    void kill() {
        // After the first call pid_ is -1, so later calls, including the destructor's, do nothing.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status;
        // waitpid is retried when a signal interrupts it, so the child is reaped before pid_ is
        // cleared.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    static void add(std::map<std::string, std::string>& variables, const std::string& entry) {
        auto equals = entry.find('=');
        if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }

    bool readSome(std::chrono::steady_clock::time_point deadline) {
        if (closed_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is rounded down to whole milliseconds, so less than one millisecond
        // left counts as timed out.
        if (left.count() <= 0) return false;
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        ssize_t n = ::read(output_, buffer, sizeof buffer);
        // Zero means every writer closed the pipe. An error is treated the same way, so closed_
        // stops all later reads.
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        // Every complete line is split off without its line feed; for "a\nb" this adds "a" and
        // keeps "b" pending.
        for (auto newline = pending_.find('\n'); newline != std::string::npos; newline = pending_.find('\n')) {
            lines_.push_back(pending_.substr(0, newline));
            pending_.erase(0, newline + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    bool closed_ = false;
    std::string pending_;
    std::vector<std::string> lines_;
};

}  // namespace platform::xpc::testing
