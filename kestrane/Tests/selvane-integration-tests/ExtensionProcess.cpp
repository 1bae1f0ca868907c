#include "kestrane/Tests/selvane-integration-tests/ExtensionProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <stdexcept>

extern char** environ;

namespace selvane::testing {

std::string extensionExecutable() { return VX_SELVANE_EXECUTABLE; }

namespace {

void addVariable(std::map<std::string, std::string>& variables, const std::string& entry) {
    auto equals = entry.find('=');
    if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
}

}  // namespace

ExtensionProcess::ExtensionProcess(const std::vector<std::string>& environment, const std::string& executable) {
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e) addVariable(variables, *e);
    for (const std::string& e : environment) addVariable(variables, e);
    std::vector<std::string> envText;
    for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = executable;
    char* argv[] = {program.data(), nullptr};

    int log[2], stop[2];
    if (::pipe2(log, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        ::close(log[0]);
        ::close(log[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log[1], STDERR_FILENO);
    int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(log[1]);
    if (error != 0) {
        ::close(log[0]);
        ::close(stop[0]);
        ::close(stop[1]);
        throw std::runtime_error("cannot start " + program);
    }
    stopWrite_ = stop[1];
    reader_ = std::thread([this, fd = log[0], stopFd = stop[0]] {
        readLog(fd, stopFd);
        ::close(fd);
        ::close(stopFd);
    });
}

ExtensionProcess::~ExtensionProcess() {
    kill();
    // Programs that the extension started may still hold its standard error: the reader stops anyway.
    ::close(stopWrite_);
    reader_.join();
}

void ExtensionProcess::kill() {
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

bool ExtensionProcess::running() {
    std::lock_guard lock(mutex_);
    if (reaped_) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

void ExtensionProcess::readLog(int fd, int stopFd) {
    std::string pending;
    char buffer[8192];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        // The lines of one read leave the buffer together: a flood of them costs no copy of the rest per line.
        std::size_t start = 0;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            add(pending.substr(start, end - start));
            start = end + 1;
        }
        pending.erase(0, start);
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

void ExtensionProcess::setRecording(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
}

void ExtensionProcess::add(const std::string& raw) {
    {
        std::lock_guard lock(mutex_);
        if (!recording_) return;
    }
    // Shown with the test's output, as the extension's own standard error would be.
    std::fprintf(stderr, "%s\n", raw.c_str());
    Line line;
    line.text = raw;
    // A continuation line (a line feed inside a logged text) is kept as it is, with no thread of its own.
    auto open = raw.rfind('\t', 0) == 0 ? std::string::npos : raw.find('[');
    auto colon = raw.find(':', open == std::string::npos ? 0 : open);
    auto close = raw.find("] ", colon == std::string::npos ? 0 : colon);
    if (open != std::string::npos && colon != std::string::npos && close != std::string::npos) {
        line.thread = static_cast<pid_t>(std::strtol(raw.c_str() + colon + 1, nullptr, 10));
        line.text = raw.substr(close + 2);
    }
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
}

std::vector<ExtensionProcess::Line> ExtensionProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> ExtensionProcess::mainThreadTexts() const {
    std::vector<std::string> out;
    for (const Line& l : lines())
        if (l.thread == pid_) out.push_back(l.text);
    return out;
}

long ExtensionProcess::count(const std::string& text) const {
    long n = 0;
    for (const Line& l : lines()) n += l.text == text;
    return n;
}

long ExtensionProcess::countStarting(const std::string& start) const {
    long n = 0;
    for (const Line& l : lines()) n += l.text.rfind(start, 0) == 0;
    return n;
}

bool ExtensionProcess::waitFor(const std::function<bool(const Line&)>& predicate, long times,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    bool met = false;
    changed_.wait_for(lock, timeout, [&] {
        long n = 0;
        for (const Line& l : lines_) n += predicate(l);
        met = n >= times;
        return met || ended_;
    });
    return met;
}

bool ExtensionProcess::waitUntil(const std::function<bool(const std::vector<Line>&)>& predicate,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    bool met = false;
    changed_.wait_for(lock, timeout, [&] {
        met = predicate(lines_);
        return met || ended_;
    });
    return met;
}

bool ExtensionProcess::waitForLine(const std::string& text, long times, std::chrono::milliseconds timeout) const {
    return waitFor([&](const Line& l) { return l.text == text; }, times, timeout);
}

bool ExtensionProcess::waitForLineStarting(const std::string& start, long times,
                                           std::chrono::milliseconds timeout) const {
    return waitFor([&](const Line& l) { return l.text.rfind(start, 0) == 0; }, times, timeout);
}

}  // namespace selvane::testing
