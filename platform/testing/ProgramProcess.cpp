/*
 * Runs a program as a child process whose output is read on a background thread, so that tests can
 * wait for log lines, standard output or exit. The constructor builds the environment and
 * arguments, forks, points the child's standard streams at pipes, then starts the reader thread.
 * read parses each complete line of the combined pipe into Line values while recording is on, and
 * appends separately piped standard output as raw text. Shared fields are guarded by mutex_,
 * changes are signalled on changed_, and the waits on it also end once the reader has ended. stop,
 * waitForExit and running share the reaped_ flag, so the child is reaped only once.
 */
#include "platform/testing/ProgramProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace platform::testing {

namespace {

// "2026-12-17 04:05:18.123 Name[1234:5678] text"
ProgramProcess::Line parse(const std::string& raw) {
    // Until the format matches, the whole raw line is the text and logged stays false.
    ProgramProcess::Line line{raw, raw, false, 0, 0};
    // Checks the dash, space and dot of the time stamp at fixed offsets before looking for the
    // bracket after it.
    if (raw.size() < 24 || raw[4] != '-' || raw[10] != ' ' || raw[19] != '.') return line;
    // The bracketed process:thread part is searched for from offset 24, past the stamp; each later
    // find is skipped once an earlier one has failed.
    size_t open = raw.find('[', 24);
    size_t colon = open == std::string::npos ? open : raw.find(':', open);
    size_t close = colon == std::string::npos ? colon : raw.find("] ", colon);
    if (close == std::string::npos) return line;
    line.logged = true;
    // strtol stops at the colon and at the bracket, so "[1234:5678] " gives process 1234 and
    // thread 5678.
    line.process = static_cast<pid_t>(std::strtol(raw.c_str() + open + 1, nullptr, 10));
    line.thread = static_cast<pid_t>(std::strtol(raw.c_str() + colon + 1, nullptr, 10));
    line.text = raw.substr(close + 2);
    return line;
}

}  // namespace

ProgramProcess::ProgramProcess(Options options) : echo_(options.echo) {
    // A map, so later entries replace earlier ones: options.environment overrides inherited
    // variables, and the child gets them sorted by name.
    std::map<std::string, std::string> variables;
    auto add = [&](const std::string& entry) {
        auto equals = entry.find('=');
        if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    };
    for (char** e = environ; *e; ++e)
        if (!options.withoutInheritedSettings || std::string_view(*e).substr(0, 3) != "VX_") add(*e);
    for (const std::string& e : options.environment) add(e);
    // envp and argv point into these strings, which must stay alive until the child has called
    // execve.
    std::vector<std::string> envText;
    for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{options.executable};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // output carries standard error, and standard output unless it is kept apart or discarded;
    // input and apart stay -1 unless they are asked for, and later steps test for that.
    int output[2], input[2] = {-1, -1}, apart[2] = {-1, -1};
    // O_CLOEXEC keeps these ends out of the executed program; the copies dup2 makes onto 0, 1 and
    // 2 do not carry the flag.
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (options.feedInput && ::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (options.separateStandardOutput && ::pipe2(apart, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only system calls from here on: the parent has threads. The user goes first, since a change of
        // credentials clears the parent-death signal.
        if (options.user) {
            // Groups first, then group id, then user id, because after the user id changes the
            // groups could no longer be changed. Any failure exits with 126 before exec.
            uid_t id = *options.user;
            if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, id, id, id) != 0 ||
                ::syscall(SYS_setresuid, id, id, id) != 0)
                ::_exit(126);
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Without fed input the child reads /dev/null and sees end of input at once.
        int in = options.feedInput ? input[0] : ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        if (options.discardStandardOutput) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        } else
            ::dup2(options.separateStandardOutput ? apart[1] : output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        // A failed chdir exits with 126 and a failed execve with 127, so the status tells the two
        // apart.
        if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0) ::_exit(126);
        ::execve(options.executable.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output[1]);
    // With the parent's write ends closed, the reader sees end of stream once the child and any
    // descendants have closed theirs.
    if (apart[1] >= 0) ::close(apart[1]);
    if (options.feedInput) {
        ::close(input[0]);
        input_ = input[1];
    }
    // The pipes are made before fork, so a failed fork must still close the read ends the parent
    // holds.
    if (pid_ < 0) {
        ::close(output[0]);
        if (apart[0] >= 0) ::close(apart[0]);
        if (input_ >= 0) ::close(input_);
        throw std::runtime_error("cannot start " + options.executable);
    }
    // A pidfd lets waitForExit poll with a time-out; if the call fails, pidfd_ stays negative and
    // waitForExit reaps without polling first.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    // The write end is kept; closing it in the destructor wakes the reader's poll.
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    stopReading_ = stop[1];
    // The thread owns the read ends and closes them after read returns.
    reader_ = std::thread([this, fd = output[0], apartFd = apart[0], stopFd = stop[0]] {
        read(fd, apartFd, stopFd);
        ::close(fd);
        if (apartFd >= 0) ::close(apartFd);
        ::close(stopFd);
    });
}

// The child is killed and reaped first, then input is closed, the reader is stopped and joined,
// and only then the pidfd closed; the reader uses this object, so it must be joined before the
// members go.
ProgramProcess::~ProgramProcess() {
    kill();
    closeInput();
    // A child of the program may still hold the pipe: the reader stops anyway.
    if (stopReading_ >= 0) ::close(stopReading_);
    if (reader_.joinable()) reader_.join();
    if (pidfd_ >= 0) ::close(pidfd_);
}

// Writes the whole text, retrying after signals and short writes; returns false once input is
// closed or a write fails.
bool ProgramProcess::input(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (input_ < 0) return false;
    for (size_t written = 0; written < text.size();) {
        ssize_t n = ::write(input_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

void ProgramProcess::closeInput() {
    std::lock_guard lock(mutex_);
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

// Loops until both output streams reach end of stream or the stop pipe signals. The combined
// stream is cut into lines, and a partial line stays in pending, so a line split across reads is
// joined.
void ProgramProcess::read(int linesFd, int outputFd, int stopFd) {
    std::string pending;
    char buffer[8192];
    // A stream whose writers have all gone is taken out of the poll (a negative descriptor is skipped).
    pollfd fds[3] = {{linesFd, POLLIN, 0}, {outputFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event on the stop pipe ends reading at once, even with unread data left.
        if (fds[2].revents) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                continue;
            }
            // Separate standard output is kept as raw text, not parsed into lines.
            if (i == 1) {
                std::lock_guard lock(mutex_);
                standardOutput_.append(buffer, static_cast<size_t>(n));
                changed_.notify_all();
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
            std::vector<Line> parsed;
            // recording is read once per chunk, so all lines of one read share one setting; lines
            // read while it is off are dropped, not kept for later.
            bool recording;
            {
                std::lock_guard lock(mutex_);
                recording = recording_;
            }
            // The lines of one read leave the buffer together: a flood of them costs no copy of the rest per line.
            size_t start = 0;
            std::string shown;
            // With pending "a\nb\nc", lines a and b are taken, start ends at 4, and c waits for
            // the next read.
            for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
                if (recording) {
                    std::string raw = pending.substr(start, end - start);
                    if (echo_) shown += "  | " + raw + "\n";
                    parsed.push_back(parse(raw));
                }
                start = end + 1;
            }
            pending.erase(0, start);
            // Shown with the test's output, in one write per read: a flood of lines must not hold up the reading.
            if (!shown.empty()) std::fwrite(shown.data(), 1, shown.size(), stderr);
            std::lock_guard lock(mutex_);
            lines_.insert(lines_.end(), parsed.begin(), parsed.end());
            changed_.notify_all();
        }
    }
    // ended_ lets every wait stop early once no more output can arrive.
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::vector<ProgramProcess::Line> ProgramProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// The predicate runs under the lock once before waiting and on each wake-up; the result is false
// if the time-out passes or output ends without it holding.
bool ProgramProcess::waitUntil(const std::function<bool(const std::vector<Line>&)>& predicate,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    bool met = false;
    changed_.wait_for(lock, timeout, [&] {
        met = predicate(lines_);
        return met || ended_;
    });
    return met;
}

// Counts matches over all recorded lines each time, so lines from before the call count toward
// times.
bool ProgramProcess::waitFor(const std::function<bool(const Line&)>& predicate, long times,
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

bool ProgramProcess::waitForText(const std::string& text, long times, std::chrono::milliseconds timeout) const {
    return waitFor([&](const Line& l) { return l.text == text; }, times, timeout);
}

bool ProgramProcess::waitForTextStarting(const std::string& start, long times, std::chrono::milliseconds timeout) const {
    // rfind at position 0 tests only for a prefix.
    return waitFor([&](const Line& l) { return l.text.rfind(start, 0) == 0; }, times, timeout);
}

// Works on a copy from lines(), so the predicate runs without the lock.
long ProgramProcess::count(const std::function<bool(const Line&)>& predicate) const {
    long n = 0;
    for (const Line& l : lines()) n += predicate(l);
    return n;
}

void ProgramProcess::setRecording(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
}

std::string ProgramProcess::standardOutput() const {
    std::lock_guard lock(mutex_);
    return standardOutput_;
}

namespace {

// Returns only lines ended by a newline, without the newline; a trailing partial line is left out.
std::vector<std::string> completeLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

}  // namespace

std::vector<std::string> ProgramProcess::standardOutputLines() const { return completeLines(standardOutput()); }

// Returns the complete lines of standard output once the reader ends or the time-out passes,
// whichever comes first.
std::vector<std::string> ProgramProcess::readOutputToEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return ended_; });
    return completeLines(standardOutput_);
}

// Parses the whole output again on each wake-up and matches only a complete line.
bool ProgramProcess::waitForOutputLine(const std::string& line, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    bool met = false;
    changed_.wait_for(lock, timeout, [&] {
        for (const std::string& l : completeLines(standardOutput_)) met = met || l == line;
        return met || ended_;
    });
    return met;
}

// Sends the signal and blocks until the child is reaped; after that it only returns the stored
// status, so a repeated stop sends nothing.
int ProgramProcess::stop(int signal) {
    std::lock_guard lock(mutex_);
    if (reaped_) return status_;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reap(status);
    return status_;
}

void ProgramProcess::reap(int status) {
    reaped_ = true;
    // The exit code for a normal exit, else 128 plus the signal number: SIGKILL gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ProgramProcess::kill() { stop(SIGKILL); }

// Polls the pidfd for exit up to the time-out, then reaps the child and waits until the same
// deadline for the reader to take the last lines.
std::optional<int> ProgramProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        int ready;
        while ((ready = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
        }
        // A time-out leaves the child running and not reaped.
        if (ready == 0) return std::nullopt;
    }
    std::unique_lock lock(mutex_);
    if (!reaped_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reap(status);
    }
    // Its last lines may still be in the pipe.
    changed_.wait_until(lock, deadline, [&] { return ended_; });
    return status_;
}

// waitpid with WNOHANG returns the pid only once the child has exited; that status is then reaped
// and kept.
bool ProgramProcess::running() {
    std::lock_guard lock(mutex_);
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    reap(status);
    return false;
}

// Keeps standard output apart from the log pipe, so the program's printed results can be read
// separately from its log lines.
ProgramProcess::Options reportingProgram(std::string executable, std::vector<std::string> arguments,
                                         std::vector<std::string> environment) {
    ProgramProcess::Options options;
    options.executable = std::move(executable);
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.separateStandardOutput = true;
    return options;
}

}  // namespace platform::testing
