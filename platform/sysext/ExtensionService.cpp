/*
 * Helpers for running an installed extension as a service. installBundle copies a bundle beside
 * its target and renames it into place. sameBundle compares two bundles' Info.plist and main
 * executable. runs checks that a pid runs a given executable, stop ends such a process, start
 * launches one with its output in a log, and waitUntilListening polls its Mach service. Work on a
 * live process goes through a process descriptor, so the checks, signals and waits all reach that
 * one process.
 */
#include "platform/sysext/ExtensionService.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/installation/InstallationSettings.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/process/Executable.h"
#include "platform/task/ChildProcess.h"
#include "platform/xpc/MachServiceProbe.h"

namespace platform::sysext::detail {

namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary; none when it cannot be opened.
std::optional<std::string> contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// As the kernel reports it: a process whose executable was removed does not run the file now at its path.
std::string executableOf(pid_t pid) {
    auto executable = process::executableOf(pid);
    return executable ? executable->reportedPath() : std::string();
}

// pidfd_open gives -1 when it fails, and the FileDescriptor then tests false.
posix::FileDescriptor openProcess(pid_t pid) {
    return posix::FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// A process descriptor turns readable when its process ends: a result above 0 means it ended,
// while 0 (timeout) and -1 (error) both count as still running.
bool waitForEnd(int pidfd, std::chrono::milliseconds limit) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

std::optional<std::string> installBundle(const std::string& source, const std::string& target) {
    std::error_code ec;
    const fs::path to(target);
    fs::create_directories(to.parent_path(), ec);
    if (ec) return "cannot create " + to.parent_path().string() + ": " + ec.message();
    // The copy goes beside the target, so the final rename stays in one folder; the pid suffix
    // keeps two installing processes from sharing it.
    const fs::path fresh = to.string() + ".installing-" + std::to_string(::getpid());
    // Clears what an earlier attempt under the same pid left behind.
    fs::remove_all(fresh, ec);
    // copy_symlinks copies links as links, not the files they point to.
    fs::copy(source, fresh, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        fs::remove_all(fresh, ec);
        return "cannot copy " + source + " to " + fresh.string() + ": " + ec.message();
    }
    auto closeToOthers = [](const fs::path& p) {
        std::error_code ignored;
        // Changing permissions through a link would change its target, so links are skipped.
        if (fs::is_symlink(p, ignored)) return;
        fs::permissions(p, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ignored);
    };
    // The top folder first, then every entry below it; an iteration error ends the walk without
    // failing the install.
    closeToOthers(fresh);
    for (auto it = fs::recursive_directory_iterator(fresh, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        closeToOthers(it->path());
    fs::remove_all(to, ec);  // never follows a link
    if (ec) return "cannot remove the earlier " + target + ": " + ec.message();
    // Between the removal and this rename there is no bundle at the target at all.
    fs::rename(fresh, to, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
        return "cannot put the extension at " + target + ": " + ec.message();
    }
    return std::nullopt;
}

bool sameBundle(const std::string& a, const std::string& b, const std::string& executableName) {
    // Both the Info.plist and the main executable must exist in each bundle and match byte for
    // byte.
    for (const std::string& inside : {std::string("Contents/Info.plist"), "Contents/MacOS/" + executableName}) {
        auto x = contents(a + "/" + inside);
        auto y = contents(b + "/" + inside);
        if (!x || !y || *x != *y) return false;
    }
    return true;
}

bool runs(pid_t pid, const std::string& executable) {
    if (pid <= 0) return false;
    std::error_code ec;
    // weakly_canonical resolves links and ".." the way the kernel's path is resolved; since
    // executableOf adds " (deleted)" to a file that lost its name, a process whose file was
    // replaced no longer matches.
    const fs::path expected = fs::weakly_canonical(executable, ec);
    return !ec && executableOf(pid) == expected.string();
}

void stop(pid_t pid, const std::string& executable, std::chrono::milliseconds grace) {
    // The descriptor pins the process, so the checks and the signals reach the same one.
    posix::FileDescriptor process = openProcess(pid);
    // runs is asked only once the descriptor is open, so the process that passed the check is the
    // one that gets the signals.
    if (!process || !runs(pid, executable)) return;
    ::syscall(SYS_pidfd_send_signal, process.get(), SIGTERM, nullptr, 0);
    // SIGTERM first and a wait of `grace`; only a process still there then gets SIGKILL, followed
    // by a wait of up to 5 seconds.
    if (waitForEnd(process.get(), grace)) return;
    ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
    waitForEnd(process.get(), std::chrono::seconds(5));
}

Started start(const std::string& executable, const std::string& logPath) {
    std::error_code ec;
    // Creates the log's folder; a failure is ignored, and startService's own result tells whether
    // the start worked.
    fs::create_directories(fs::path(logPath).parent_path(), ec);
    task::ServiceOptions options;
    options.environment = installation::settings().environment;
    options.environment.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    options.logFile = logPath;
    std::optional<pid_t> pid = task::startService(executable, {}, options);
    // A pid of 0 with a message marks a start that failed.
    if (!pid) return Started{0, "cannot start " + executable + " (the log says why)"};
    return Started{*pid, {}};
}

bool waitUntilListening(const std::string& machServiceName, pid_t pid, std::chrono::milliseconds limit) {
    // If no descriptor can be had, for example because the process has already gone, the loop
    // falls back to plain 20 ms sleeps until the deadline.
    posix::FileDescriptor process = openProcess(pid);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Asked before the deadline is tested, so a service already listening is reported even
        // with a limit of zero; once the process ends, one last look decides.
        if (xpc::machServiceIsListening(machServiceName)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The kernel announces no listen(): look again shortly, unless the process ends meanwhile.
        if (process ? waitForEnd(process.get(), std::chrono::milliseconds(20))
                    : (std::this_thread::sleep_for(std::chrono::milliseconds(20)), false))
            return xpc::machServiceIsListening(machServiceName);
    }
}

}  // namespace platform::sysext::detail
