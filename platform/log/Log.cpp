#include "platform/log/Log.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include "platform/log/LogEntry.h"
#include "platform/thread/Thread.h"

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

// How many captures live; lines skip the captures' lock while none does.
std::atomic<int> captureCount{0};

// Lines leave whole and in the order their writes begin: a pipe splits a write larger than PIPE_BUF and a
// socket may split any, so one line is written at a time. A plain pthread mutex, so that a fork child can
// make it free again whatever another thread of the parent was doing.
pthread_mutex_t writeMutex = PTHREAD_MUTEX_INITIALIZER;

// Asked once, not per line; a fork child asks again (pthread_atfork below).
std::atomic<pid_t> processId{0};
thread_local pid_t threadId = 0;

void afterForkInChild() {
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    writeMutex = unlocked;
    processId.store(0, std::memory_order_relaxed);
    threadId = 0;  // the forking thread is the child's only one
}

// Registered on the first line: no line, no cached identity to mend.
void watchForks() {
    static const bool registered = ::pthread_atfork(nullptr, nullptr, afterForkInChild) == 0;
    (void)registered;
}

pid_t currentProcessId() {
    pid_t pid = processId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        processId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

pid_t currentThreadId() {
    if (threadId == 0) threadId = static_cast<pid_t>(::syscall(SYS_gettid));
    return threadId;
}

struct LineLock {
    LineLock() { ::pthread_mutex_lock(&writeMutex); }
    ~LineLock() { ::pthread_mutex_unlock(&writeMutex); }
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;
};

// True when the stream's reader has gone (EPIPE); any other failure leaves nowhere to report it.
bool writeAllLocked(int fd, std::string_view bytes, bool socket) {
    LineLock lock;
    while (!bytes.empty()) {
        ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EPIPE;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return false;
}

// Takes back the SIGPIPE that a failed write raised for this thread, while it is blocked.
void takeBackSigpipe() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    const timespec now{};
    while (::sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
}

// A stream whose reader went away must not end the process, and a library may not ignore SIGPIPE for its
// host. The platform's own threads keep SIGPIPE blocked for good, so their line is one write. A thread that
// is not ours writes to a socket with MSG_NOSIGNAL and to a file or device as it is; only to a pipe does it
// hold SIGPIPE back around the write, take back the one that the write raised and leave its own mask and
// pending signal as they were.
void writeLine(int fd, std::string_view bytes) {
    const int savedErrno = errno;
    if (thread::sigpipeBlockedForGood()) {
        if (writeAllLocked(fd, bytes, false)) takeBackSigpipe();
        errno = savedErrno;
        return;
    }
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    if (known && S_ISSOCK(st.st_mode)) {
        writeAllLocked(fd, bytes, true);
    } else if (known && !S_ISFIFO(st.st_mode)) {
        writeAllLocked(fd, bytes, false);
    } else {
        sigset_t pipeOnly, previous, pending;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
        sigpending(&pending);
        const bool pendingBefore = sigismember(&pending, SIGPIPE);
        if (writeAllLocked(fd, bytes, false) && !pendingBefore) takeBackSigpipe();
        if (!sigismember(&previous, SIGPIPE)) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    errno = savedErrno;
}

// "YYYY-MM-DD HH:MM:SS.mmm", the seconds formatted once per second and thread.
void appendTimestamp(std::string& line) {
    struct Second {
        time_t at = -1;
        char text[32] = {};
        size_t size = 0;
    };
    thread_local Second cached;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cached.at) {
        tm local{};
        localtime_r(&now.tv_sec, &local);
        cached.size = strftime(cached.text, sizeof cached.text, "%Y-%m-%d %H:%M:%S", &local);
        cached.at = now.tv_sec;
    }
    line.append(cached.text, cached.size);
    const long millis = now.tv_nsec / 1000000;
    const char digits[] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                           static_cast<char>('0' + millis % 10)};
    line.append(digits, sizeof digits);
}

void appendNumber(std::string& line, long value) {
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    (void)error;
    line.append(digits, end);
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

}  // namespace

void record(Stream stream, std::string_view text) {
    if (captureCount.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(capturesMutex());
    for (Capture* c : captures()) c->add(stream, text);
}

void nslog(std::string_view text) {
    watchForks();
    // A local buffer, not a thread's own one: a line may come from a thread's exit, after its own objects
    // have gone.
    std::string line;
    line.reserve(64 + text.size() + text.size() / 8);
    appendTimestamp(line);
    line += ' ';
    line += program_invocation_short_name;
    line += '[';
    appendNumber(line, currentProcessId());
    line += ':';
    appendNumber(line, currentThreadId());
    line += "] ";
    const size_t entryStart = line.size();
    appendEntry(line, text);
    line += '\n';
    writeLine(STDERR_FILENO, line);
    if (syslogListening()) {
        std::string_view entry = std::string_view(line).substr(entryStart, line.size() - entryStart - 1);
        syslog(LOG_NOTICE, "%.*s", static_cast<int>(entry.size()), entry.data());
    }
    record(Stream::system, text);
}

void print(std::string_view text) {
    std::string line(text);
    line += '\n';
    writeLine(STDOUT_FILENO, line);
    record(Stream::standardOutput, text);
}

Capture::Capture() {
    std::lock_guard lock(capturesMutex());
    captures().push_back(this);
    captureCount.fetch_add(1, std::memory_order_release);
}

Capture::~Capture() {
    std::lock_guard lock(capturesMutex());
    auto& c = captures();
    c.erase(std::remove(c.begin(), c.end(), this), c.end());
    captureCount.fetch_sub(1, std::memory_order_release);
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
