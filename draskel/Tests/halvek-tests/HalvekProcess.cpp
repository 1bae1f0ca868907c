#include "draskel/Tests/halvek-tests/HalvekProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <stdexcept>

extern char** environ;

namespace halvek::testing {

namespace {

void addVariable(std::map<std::string, std::string>& variables, const std::string& entry) {
    auto equals = entry.find('=');
    if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
}

// "2026-12-17 04:05:18.123 Halvek[1234:5678] text": the text, and whether the thread was the main one.
LogLine parse(const std::string& line) {
    size_t open = line.find('[');
    size_t colon = open == std::string::npos ? open : line.find(':', open);
    size_t close = colon == std::string::npos ? colon : line.find("] ", colon);
    if (close == std::string::npos) return {false, line};
    std::string pid = line.substr(open + 1, colon - open - 1);
    std::string tid = line.substr(colon + 1, close - colon - 1);
    return {pid == tid, line.substr(close + 2)};
}

}  // namespace

HalvekProcess::HalvekProcess(Options options) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    output_ = fds[0];

    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e) addVariable(variables, *e);
    for (const std::string& e : options.environment) addVariable(variables, e);
    std::vector<std::string> envText;
    for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);

    std::string executable = options.bundle + "/Contents/MacOS/Halvek";
    std::vector<char*> argv{executable.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        // Only system calls from here on: the parent has threads. The user goes first, since a change of
        // credentials clears the parent-death signal, which ends the daemon should the test die.
        if (options.user) {
            uid_t id = *options.user;
            if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, id, id, id) != 0 ||
                ::syscall(SYS_setresuid, id, id, id) != 0)
                ::_exit(126);
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execve(executable.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(output_);
        throw std::runtime_error("cannot start " + executable);
    }
    reader_ = std::thread([this] { readOutput(); });
}

HalvekProcess::~HalvekProcess() {
    kill();
    if (reader_.joinable()) reader_.join();
    ::close(output_);
    // What the daemon said is what explains a failure.
    if (::testing::Test::HasFailure()) {
        std::string dump = "--- Halvek's log ---\n";
        for (const LogLine& l : lines_) dump += (l.mainThread ? "[main] " : "       ") + l.text + "\n";
        std::fputs(dump.c_str(), stderr);
    }
}

void HalvekProcess::readOutput() {
    std::string pending;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        std::vector<LogLine> parsed;
        for (size_t newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            parsed.push_back(parse(pending.substr(0, newline)));
            pending.erase(0, newline + 1);
        }
        if (parsed.empty()) continue;
        {
            std::lock_guard lock(mutex_);
            lines_.insert(lines_.end(), parsed.begin(), parsed.end());
        }
        changed_.notify_all();
    }
}

std::vector<LogLine> HalvekProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> HalvekProcess::texts() const {
    std::vector<std::string> out;
    for (const LogLine& l : lines()) out.push_back(l.text);
    return out;
}

std::vector<std::string> HalvekProcess::mainThreadTexts() const {
    std::vector<std::string> out;
    for (const LogLine& l : lines())
        if (l.mainThread) out.push_back(l.text);
    return out;
}

bool HalvekProcess::waitUntil(const std::function<bool(const std::vector<LogLine>&)>& predicate,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(lines_); });
}

bool HalvekProcess::waitForLine(const std::string& text, long times, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&](const std::vector<LogLine>& lines) {
            return std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) { return l.text == text; }) >= times;
        },
        timeout);
}

bool HalvekProcess::waitForLineStarting(const std::string& prefix, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&](const std::vector<LogLine>& lines) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const LogLine& l) { return l.text.rfind(prefix, 0) == 0; });
        },
        timeout);
}

bool HalvekProcess::running() {
    if (pid_ <= 0) return false;
    int status;
    pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
        pid_ = -1;
        return false;
    }
    return rc == 0;
}

void HalvekProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

long indexOf(const std::vector<std::string>& texts, const std::string& text, long from) {
    for (size_t i = static_cast<size_t>(std::max(from, 0L)); i < texts.size(); ++i)
        if (texts[i] == text) return static_cast<long>(i);
    return -1;
}

long countOf(const std::vector<std::string>& texts, const std::string& text) {
    return std::count(texts.begin(), texts.end(), text);
}

}  // namespace halvek::testing
