#include "platform/task/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>

#include "platform/log/Log.h"
#include "platform/task/ProgramTable.h"
#include "platform/text/Utf8.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/thread/Thread.h"

extern char** environ;

namespace platform::task {

namespace {

std::string describe(int error) { return std::error_code(error, std::generic_category()).message(); }

using Descriptor = platform::posix::FileDescriptor;

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        ok_ = ::posix_spawnattr_init(&attr_) == 0;
        if (!ok_) return;
        // A caller's blocked or ignored signals are its own business; the child starts clean, so that it
        // can always be interrupted and terminated.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        ok_ = ::posix_spawnattr_setsigmask(&attr_, &none) == 0 && ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
              ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }
    bool ok() const { return ok_; }
    bool addFlags(short flags) {
        short now = 0;
        return ::posix_spawnattr_getflags(&attr_, &now) == 0 &&
               ::posix_spawnattr_setflags(&attr_, static_cast<short>(now | flags)) == 0;
    }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// What a service start adds to a plain spawn.
struct ServiceSpawn {
    const ServiceOptions& options;
    int logFd;
};

struct Spawned {
    pid_t pid = -1;
    Descriptor reader;  // the pipe's reading end, when the output goes to a pipe
};

std::string named(std::string_view program, const std::string& path) {
    std::string out(program);
    if (path != program) out += " (" + path + ")";
    return out;
}

std::optional<std::string> refusal(std::string_view program, const std::vector<std::string>& arguments) {
    if (program.empty() || program.front() != '/') return "not an absolute path";
    if (program.find('\0') != std::string_view::npos) return "the path holds a NUL byte";
    for (const std::string& a : arguments)
        if (a.find('\0') != std::string::npos) return "an argument holds a NUL byte";
    return std::nullopt;
}

// Starts the child; on failure logs a line naming the program and returns nullopt.
// `environment`: exactly these entries; null: the caller's own.
std::optional<Spawned> spawn(std::string_view program, const std::vector<std::string>& arguments, Output output,
                             Lookup lookup, const ServiceSpawn* service = nullptr,
                             const std::vector<std::string>* environment = nullptr) {
    if (auto why = refusal(program, arguments)) {
        log::nslog("Cannot start program \"" + std::string(program) + "\": " + *why);
        return std::nullopt;
    }
    const std::string path = lookup == Lookup::programTable ? resolveProgram(program) : std::string(program);
    auto fail = [&](const std::string& why) {
        log::nslog("Cannot start program " + named(program, path) + ": " + why);
        return std::nullopt;
    };

    Spawned child;
    Descriptor writer;
    FileActions actions;
    if (!actions.ok()) return fail("no spawn file actions");
    if (output == Output::standardOutput || output == Output::standardOutputAndError) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail("no pipe: " + describe(errno));
        child.reader = Descriptor(fds[0]);
        writer = Descriptor(fds[1]);
        if (::posix_spawn_file_actions_adddup2(actions.get(), writer.get(), STDOUT_FILENO) != 0) actions.fail();
        if (output == Output::standardOutputAndError &&
            ::posix_spawn_file_actions_adddup2(actions.get(), writer.get(), STDERR_FILENO) != 0)
            actions.fail();
    } else if (output == Output::discarded) {
        if (::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
            ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
            ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO) != 0)
            actions.fail();
    }
    if (service) {
        if (::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
            ::posix_spawn_file_actions_adddup2(actions.get(), service->logFd, STDOUT_FILENO) != 0 ||
            ::posix_spawn_file_actions_adddup2(actions.get(), service->logFd, STDERR_FILENO) != 0)
            actions.fail();
    }
    // Close-on-exec covers what this layer opens; this also keeps out whatever a host process opened
    // without it.
    if (::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0) actions.fail();
    if (!actions.ok()) return fail("no spawn file actions");

    SpawnAttributes attributes;
    if (!attributes.ok()) return fail("no spawn attributes");
    if (service && !attributes.addFlags(POSIX_SPAWN_SETSID)) return fail("no spawn attributes");

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    if (service) environment = &service->options.environment;
    std::vector<char*> envp;
    if (environment) {
        for (const std::string& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    int error = ::posix_spawn(&child.pid, path.c_str(), actions.get(), attributes.get(), argv.data(),
                              environment ? envp.data() : environ);
    if (error != 0) return fail(describe(error));
    return child;
}

// Whether the child has ended, without reaping it; also true when it can no longer be waited for.
bool hasExited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid == pid;
}

// Appends what the pipe holds now, without waiting for more; false at its end or on a failure.
bool readAvailable(int fd, std::string& out, size_t limit = SIZE_MAX) {
    char buffer[65536];
    while (limit > 0) {
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit));
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            limit -= static_cast<size_t>(n);
        } else if (n == 0) {
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        } else if (errno != EINTR) {
            log::nslog("Reading a child's output failed: " + describe(errno));
            return false;
        }
    }
    return true;
}

// What the child wrote, and whether reading found the pipe's end (no writer left) or failed for good.
struct Captured {
    std::string output;
    bool atEnd = false;
};

// Reads the child's output while it runs. The pipe's end cannot be waited for: a grandchild that inherited
// it (a daemon an installer started in the background) may hold it open for good. Once the child has
// exited, everything it wrote is in the pipe, so what the pipe holds then is taken and reading stops; a
// grandchild that goes on writing cannot keep the caller either. Closing the pipe under such a grandchild
// would kill it with SIGPIPE on its next write, so a pipe not at its end goes to drainInBackground().
Captured readUntilExit(int fd, pid_t pid) {
    Captured got;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        log::nslog("Reading a child's output failed: " + describe(errno));
        return got;
    }
    // The child is not reaped yet, so the id is still its own. Without a process descriptor (an old kernel)
    // the child is looked at now and then; ESRCH means a host that has children reaped for it did so already.
    const int opened = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const bool gone = opened < 0 && errno == ESRCH;
    Descriptor process(opened);
    for (bool exited = gone; !exited;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {process.get(), POLLIN, 0}};
        int ready = ::poll(fds, process ? 2 : 1, process ? -1 : 50);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log::nslog("Reading a child's output failed: " + describe(errno));
            return got;
        }
        // One buffer's worth per turn, so that a busy writer cannot keep this from seeing the exit.
        if (fds[0].revents != 0 && !readAvailable(fd, got.output, 65536)) {
            got.atEnd = true;
            return got;
        }
        exited = process ? fds[1].revents != 0 : hasExited(pid);
    }
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0)
        readAvailable(fd, got.output, static_cast<size_t>(pending));
    // One more read tells the pipe's end from a writer still holding it. A byte it gets came from a
    // grandchild after the exit: not the child's output, so it is dropped as the drainer would drop it.
    char probe;
    ssize_t n;
    while ((n = ::read(fd, &probe, 1)) < 0 && errno == EINTR) {
    }
    got.atEnd = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    return got;
}

// Reads the pipe to its end and drops what it gets, so that the grandchildren still holding it can write
// (and end) as they would into a pipe that someone reads. The thread ends with the last writer.
void drainInBackground(Descriptor reader, std::string_view program) {
    try {
        platform::thread::start([reader = std::move(reader)] {
            char buffer[16384];
            for (;;) {
                pollfd fds{reader.get(), POLLIN, 0};
                if (::poll(&fds, 1, -1) < 0 && errno != EINTR) return;
                ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
            }
        }).detach();
    } catch (const std::system_error& e) {
        // The pipe closes with the thread that never started.
        log::nslog("Closing the output pipe of " + std::string(program) + " under what it left running: " +
                   e.what());
    }
}

std::int32_t waitForExit(pid_t pid, std::string_view program) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        // Only when the host process has SIGCHLD ignored (children reaped by the kernel) or reaps them itself.
        log::nslog("Cannot learn how " + std::string(program) + " ended: " + describe(errno));
        return kUnknownStatus;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kUnknownStatus;
}

// Entries that posix_spawn could not pass on as they are.
bool malformed(std::string_view program, const std::vector<std::string>& environment) {
    for (const std::string& e : environment) {
        if (e.find('\0') != std::string::npos || e.find('=') == std::string::npos) {
            log::nslog("Cannot start program \"" + std::string(program) + "\": an environment entry is malformed");
            return true;
        }
    }
    return false;
}

}  // namespace

Result run(std::string_view program, const std::vector<std::string>& arguments, Output output, Lookup lookup) {
    Result result;
    std::optional<Spawned> child = spawn(program, arguments, output, lookup);
    if (!child) return result;
    result.started = true;
    if (child->reader) {
        Captured captured = readUntilExit(child->reader.get(), child->pid);
        result.output = std::move(captured.output);
        if (!captured.atEnd) drainInBackground(std::move(child->reader), program);
        child->reader.reset();
    }
    result.status = waitForExit(child->pid, program);
    return result;
}

std::optional<pid_t> startDetached(std::string_view program, const std::vector<std::string>& arguments,
                                   Output output, Lookup lookup,
                                   const std::optional<std::vector<std::string>>& environment) {
    // Nobody would read a pipe; the caller gets where its own output goes, or nothing.
    if (output != Output::discarded) output = Output::inherited;
    if (environment && malformed(program, *environment)) return std::nullopt;
    std::optional<Spawned> child =
        spawn(program, arguments, output, lookup, nullptr, environment ? &*environment : nullptr);
    if (!child) return std::nullopt;
    pid_t pid = child->pid;
    try {
        platform::thread::start([pid, name = std::string(program)] { waitForExit(pid, name); }).detach();
    } catch (const std::system_error& e) {
        log::nslog("Started " + std::string(program) + " but cannot reap it: " + e.what());
    }
    return pid;
}

std::optional<pid_t> startService(std::string_view program, const std::vector<std::string>& arguments,
                                  const ServiceOptions& options) {
    if (malformed(program, options.environment)) return std::nullopt;
    // O_NOFOLLOW and the type check: whoever can write the log's folder must not point the service's
    // output at another file.
    // Non-blocking only while opening: a FIFO put there must not hold the caller.
    Descriptor output(::open(options.logFile.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    const int openError = errno;
    struct stat st{};
    if (output.get() < 0 || ::fstat(output.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fcntl(output.get(), F_SETFL, O_APPEND) != 0) {
        log::nslog("Cannot start program " + std::string(program) + ": its log " + options.logFile +
                   " cannot be opened as a regular file" + (output.get() < 0 ? ": " + describe(openError) : ""));
        return std::nullopt;
    }
    ServiceSpawn service{options, output.get()};
    std::optional<Spawned> child = spawn(program, arguments, Output::inherited, Lookup::asGiven, &service);
    if (!child) return std::nullopt;
    pid_t pid = child->pid;
    try {
        platform::thread::start([pid, name = std::string(program)] { waitForExit(pid, name); }).detach();
    } catch (const std::system_error& e) {
        log::nslog("Started " + std::string(program) + " but cannot reap it: " + e.what());
    }
    return pid;
}

std::string standardOutputText(std::string_view program, const std::vector<std::string>& arguments) {
    Result r = run(program, arguments, Output::standardOutput);
    if (!r.started) return {};
    return utf8OrEmpty(std::move(r.output));
}


std::string utf8OrEmpty(std::string bytes) {
    if (!text::isValidUtf8(bytes)) return {};
    return bytes;
}

}  // namespace platform::task
