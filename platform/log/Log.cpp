#include "platform/log/Log.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

namespace platform::log {

namespace {

std::mutex& capturesMutex() {
    static std::mutex m;
    return m;
}

std::vector<Capture*>& captures() {
    static std::vector<Capture*> c;
    return c;
}

// A stream whose reader went away must not end the process, and a library may not ignore SIGPIPE for its
// host: the signal is held back for this thread around the write, the one that a failed write raised is
// taken back, and the caller's mask and its own pending signal stay as they were.
void writeAll(int fd, std::string_view bytes) {
    const int savedErrno = errno;
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE);
    bool broken = false;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            broken = errno == EPIPE;
            break;  // nowhere left to report it
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (broken && !pendingBefore) {
        const timespec now{};
        while (::sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    if (!sigismember(&previous, SIGPIPE)) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = savedErrno;
}

std::string timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(buf + n, sizeof buf - n, ".%03ld", now.tv_nsec / 1000000);
    return buf;
}

// Without a syslog daemon, every syslog() call opens a socket, fails to connect and closes it again, which
// costs more than the rest of the line. So lines go to syslog only while /dev/log is a socket, looked at
// once a second at most.
bool syslogListening() {
    static std::atomic<std::int64_t> lookedAt{std::numeric_limits<std::int64_t>::min()};
    static std::atomic<bool> listening{false};
    std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch()).count();
    const std::int64_t last = lookedAt.load(std::memory_order_relaxed);
    // Never looked at yet: the difference from the minimum would overflow.
    if (last == std::numeric_limits<std::int64_t>::min() || now - last >= 1000) {
        struct stat st {};
        listening.store(::stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode), std::memory_order_relaxed);
        lookedAt.store(now, std::memory_order_relaxed);
    }
    return listening.load(std::memory_order_relaxed);
}

// A line break inside a text starts a continuation line that opens with a tab, so that every line at the
// left edge is the start of an entry: texts carry outside data (a process's path may hold a line feed), and
// none of it can pass for an entry of its own.
std::string foldedEntry(std::string_view text) {
    std::string folded;
    folded.reserve(text.size());
    for (char c : text) {
        folded += c;
        if (c == '\n' || c == '\r') folded += '\t';
    }
    return folded;
}

}  // namespace

void record(Stream stream, std::string_view text) {
    std::lock_guard lock(capturesMutex());
    for (Capture* c : captures()) c->add(stream, text);
}

void nslog(std::string_view text) {
    const std::string entry = foldedEntry(text);
    std::string line = timestamp();
    line += ' ';
    line += program_invocation_short_name;
    line += '[';
    line += std::to_string(::getpid());
    line += ':';
    line += std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    line += "] ";
    line += entry;
    line += '\n';
    writeAll(STDERR_FILENO, line);
    if (syslogListening()) syslog(LOG_NOTICE, "%.*s", static_cast<int>(entry.size()), entry.data());
    record(Stream::system, text);
}

void print(std::string_view text) {
    std::string line(text);
    line += '\n';
    writeAll(STDOUT_FILENO, line);
    record(Stream::standardOutput, text);
}

Capture::Capture() {
    std::lock_guard lock(capturesMutex());
    captures().push_back(this);
}

Capture::~Capture() {
    std::lock_guard lock(capturesMutex());
    auto& c = captures();
    c.erase(std::remove(c.begin(), c.end(), this), c.end());
}

void Capture::add(Stream stream, std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(Line{stream, std::string(text)});
    }
    changed_.notify_all();
}

std::vector<Line> Capture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> Capture::systemLines() const {
    std::vector<std::string> out;
    for (const Line& l : lines())
        if (l.stream == Stream::system) out.push_back(l.text);
    return out;
}

std::vector<std::string> Capture::outputLines() const {
    std::vector<std::string> out;
    for (const Line& l : lines())
        if (l.stream == Stream::standardOutput) out.push_back(l.text);
    return out;
}

std::string Capture::output() const {
    std::string out;
    for (const Line& l : lines())
        if (l.stream == Stream::standardOutput) {
            out += l.text;
            out += '\n';
        }
    return out;
}

void Capture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

bool Capture::waitFor(const std::function<bool(const Line&)>& predicate,
                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::any_of(lines_.begin(), lines_.end(), predicate);
    });
}

bool Capture::waitUntil(const std::function<bool(const std::vector<Line>&)>& predicate,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(lines_); });
}

bool Capture::waitForSystemLine(std::string_view text, std::chrono::milliseconds timeout) const {
    return waitFor([&](const Line& l) { return l.stream == Stream::system && l.text == text; }, timeout);
}

}  // namespace platform::log
