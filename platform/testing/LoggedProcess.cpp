/*
 * Starts the program with posix_spawn, with its standard output and error joined on one pipe. A
 * reader thread splits that pipe into lines, echoes each to the test's standard error, stores it
 * under mutex_ and wakes waiters on changed_. Whichever of waitForExit, running and kill reaps the
 * child first keeps the status in status_, so the pid is waited for once. The destructor kills and
 * reaps, then ends the reader through the stop pipe and joins it.
 */
#include "platform/testing/LoggedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

extern char** environ;

namespace platform::testing {

namespace {

// An entry with '=' sets the name and one without removes it; later entries win, so
// options.environment overrides the test's own, and the map holds each name once.
void applyEntry(std::map<std::string, std::string>& variables, const std::string& entry) {
    auto equals = entry.find('=');
    if (equals == std::string::npos)
        variables.erase(entry);
    else
        variables[entry.substr(0, equals)] = entry.substr(equals + 1);
}

}  // namespace

LoggedProcess::LoggedProcess(const std::string& program, Options options) {
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e) applyEntry(variables, *e);
    for (const std::string& e : options.environment) applyEntry(variables, e);
    std::vector<std::string> envText;
    for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers point into envText and argText, which live until the constructor returns,
    // after posix_spawn has used them.
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    int output[2], stop[2], input[2] = {-1, -1};
    // O_CLOEXEC keeps these ends out of other programs; dup2 in the child makes a copy without
    // that flag, so the child keeps its standard descriptors.
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 ||
        (options.withInput && ::pipe2(input, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.withInput)
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent then drops its write end, so that the reader sees end of file once the child and
    // whatever inherited the pipe have closed it.
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (options.withInput) ::close(input[0]);
    if (error != 0) {
        ::close(output[0]);
        ::close(stop[0]);
        ::close(stop[1]);
        if (options.withInput) ::close(input[1]);
        throw std::runtime_error("cannot start " + program);
    }
    input_ = input[1];
    // When pidfd_open fails, pidfd_ is -1 and waitForExit goes straight to waitpid.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    stopWrite_ = stop[1];
    reader_ = std::thread([this, fd = output[0], stopFd = stop[0]] {
        readOutput(fd, stopFd);
        ::close(fd);
        ::close(stopFd);
    });
}

LoggedProcess::~LoggedProcess() {
    kill();
    // A program it started may still hold its output: the reader stops anyway.
    ::close(stopWrite_);
    // Closing stopWrite_ makes the stop pipe's read end report a hang-up, which ends readOutput
    // even while the output pipe stays open; the thread uses members, so it is joined before they
    // go.
    reader_.join();
    if (input_ >= 0) ::close(input_);
    if (pidfd_ >= 0) ::close(pidfd_);
}

// Holds mutex_ so that concurrent writes do not interleave, and loops over partial writes; EINTR
// is retried, and any other failure or zero return gives false.
bool LoggedProcess::write(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (input_ < 0) return false;
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(input_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::optional<int> LoggedProcess::waitForExit(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(mutex_);
        if (status_) return status_;
    }
    // The pidfd becomes readable when the process ends, so this waits up to the timeout without
    // holding the lock.
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    // Checked again, since another thread may have reaped the child while this one polled.
    if (status_) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // A normal exit gives its code and a signal gives 128 plus its number, so SIGKILL gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

bool LoggedProcess::running() {
    std::lock_guard lock(mutex_);
    if (status_) return false;
    int status = 0;
    // WNOHANG returns 0 while the child runs, and its pid once it has ended and been reaped here.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

void LoggedProcess::kill() {
    // Killed and reaped under the lock, so no other member reaps in between, and later calls
    // return at once.
    std::lock_guard lock(mutex_);
    if (status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void LoggedProcess::readOutput(int fd, int stopFd) {
    std::string pending;
    char buffer[8192];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A stop request wins even when output is still waiting to be read.
        if (fds[1].revents) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        // Bytes after the last newline stay in pending for the next read: "a\nb" adds "a" and
        // keeps "b".
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            add(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    std::lock_guard lock(mutex_);
    // ended_ lets waitUntil stop waiting once no further line can come.
    ended_ = true;
    changed_.notify_all();
}

void LoggedProcess::add(const std::string& raw) {
    // Shown with the test's output, as the program's own would be.
    std::fprintf(stderr, "%s\n", raw.c_str());
    std::lock_guard lock(mutex_);
    // A line opening with a tab continues the previous one: the tab is dropped and the rest joins
    // after a newline.
    if (!raw.empty() && raw[0] == '\t' && !lines_.empty()) {
        lines_.back().text += "\n" + raw.substr(1);
    } else {
        Line line;
        line.text = raw;
        auto open = raw.find('[');
        // The thread number is what follows the first colon after '[': "d t app[100:7] ready"
        // gives thread 7 and text "ready". A line without all three marks in that order keeps its
        // whole text and thread 0.
        auto colon = raw.find(':', open == std::string::npos ? 0 : open);
        auto close = raw.find("] ", colon == std::string::npos ? 0 : colon);
        if (open != std::string::npos && colon != std::string::npos && close != std::string::npos && open < colon) {
            line.thread = static_cast<pid_t>(std::strtol(raw.c_str() + colon + 1, nullptr, 10));
            line.text = raw.substr(close + 2);
        }
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
}

// A copy taken under the lock; texts, count and countStarting work on it.
std::vector<LoggedProcess::Line> LoggedProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LoggedProcess::texts() const {
    std::vector<std::string> out;
    for (const Line& l : lines()) out.push_back(l.text);
    return out;
}

long LoggedProcess::count(const std::string& text) const {
    long n = 0;
    for (const Line& l : lines()) n += l.text == text;
    return n;
}

long LoggedProcess::countStarting(const std::string& start) const {
    long n = 0;
    // rfind from position 0 tests only whether the text starts with start.
    for (const Line& l : lines()) n += l.text.rfind(start, 0) == 0;
    return n;
}

bool LoggedProcess::waitUntil(const std::function<bool(const std::vector<Line>&)>& predicate,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    bool met = false;
    // The predicate runs with mutex_ held, at each notification and wake-up, so it must not call
    // members that take mutex_ again.
    changed_.wait_for(lock, timeout, [&] {
        met = predicate(lines_);
        return met || ended_;
    });
    return met;
}

bool LoggedProcess::waitForLine(const std::string& text, long times, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&](const std::vector<Line>& lines) {
            long n = 0;
            for (const Line& l : lines) n += l.text == text;
            return n >= times;
        },
        timeout);
}

bool LoggedProcess::waitForLineStarting(const std::string& start, long times, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&](const std::vector<Line>& lines) {
            long n = 0;
            for (const Line& l : lines) n += l.text.rfind(start, 0) == 0;
            return n >= times;
        },
        timeout);
}

}  // namespace platform::testing
