/*
 * Starts a process whose executable has a SHA-256 digest no other file shares. The constructor
 * reads the scan-target program, appends 32 random bytes, hashes the result and writes it out as
 * an executable. It then spawns the copy with pipes on its standard input and output, and waits
 * for it to print "ready". The object keeps the write end of the child's standard input; closing
 * it (finish) lets the child exit by itself. waitForEnd and kill both set reaped_, so the process
 * is reaped at most once, and the destructor only kills a process that is still unreaped.
 */
#include "outside/scan-engine/ScanTarget.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <openssl/evp.h>

#include "outside/scan-engine/SignatureFile.h"
#include "platform/testing/TemporaryFolder.h"

extern char** environ;

namespace outside::scan_engine {

namespace {

// Appends strerror(errno) only when errno is non-zero, so callers set errno to 0 to suppress a
// stale value, or to a returned error code to report it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("scan target: " + what + (errno ? std::string(": ") + std::strerror(errno) : ""));
}

// Reads one line from the descriptor, waiting at most `limit`.
std::string readLine(int fd, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        // The time left is recomputed on every pass, so EINTR retries and slow bytes never stretch
        // the total wait past `limit`.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return line;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return line;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return line;
        line += c;
    }
}

}  // namespace

std::string sha256Hex(const std::string& bytes) {
    Digest digest{};
    unsigned int length = 0;
    // Fails unless EVP_Digest succeeds and writes exactly 32 bytes, which fills the whole Digest.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        throw std::runtime_error("scan target: SHA-256 failed");
    return digestHex(digest);
}

ScanTarget::ScanTarget(const std::string& folder, const std::string& name) {
    std::string bytes = platform::testing::readFile(VX_SCAN_TARGET_PROGRAM);
    if (bytes.empty()) fail("cannot read " + std::string(VX_SCAN_TARGET_PROGRAM));
    char tail[32];
    // The random tail makes the digest unique, so a signature line for this copy matches no other
    // executable on the machine.
    if (::getrandom(tail, sizeof tail, 0) != static_cast<ssize_t>(sizeof tail)) fail("getrandom");
    bytes.append(tail, sizeof tail);
    digest_ = sha256Hex(bytes);

    std::string file = folder + "/" + name;
    {
        // Mode 0755 makes the copy executable so that posix_spawn can run it.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (fd < 0) fail("cannot write " + file);
        bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (::close(fd) != 0 || !written) fail("cannot write " + file);
    }
    // Symlinks are resolved so that path_ matches the executable path the system reports for the
    // process.
    path_ = std::filesystem::canonical(file).string();

    int input[2], output[2];
    // Both pipes are close-on-exec. The dup2 actions install clean copies as the child's stdin and
    // stdout, so the child holds no other pipe ends, and EOF reaches each side once the other
    // closes its end.
    if (::pipe2(input, O_CLOEXEC) != 0) fail("pipe");
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        fail("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The target must die of SIGTERM whatever the test process has blocked or ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    // The empty mask and the defaults for SIGTERM and SIGPIPE take effect only because of the two
    // flags set just below.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {path_.data(), nullptr};
    // posix_spawn returns its error instead of setting errno, which is why errno is set to rc
    // before fail.
    int rc = posix_spawn(&pid_, path_.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    if (rc != 0) {
        ::close(output[0]);
        pid_ = -1;
        errno = rc;
        fail("cannot start " + path_);
    }
    std::string line = readLine(output[0], std::chrono::seconds(10));
    ::close(output[0]);
    if (line != "ready") {
        // The process is killed and reaped before throwing, because a throwing constructor means
        // the destructor never runs.
        kill();
        errno = 0;
        fail("did not start: " + path_);
    }
}

ScanTarget::~ScanTarget() {
    if (input_ >= 0) ::close(input_);
    // Closing input_ first lets the child exit by itself; kill then sends SIGKILL and reaps it,
    // unless waitForEnd or kill already did.
    if (!reaped()) kill();
}

std::string ScanTarget::signatureLine(int scanStatus, int threatType, const std::string& threatName) const {
    // With digest D, signatureLine(3, 4, "Rootkit.Test sample") gives "D 3 4 Rootkit.Test
    // sample\n". An empty name is left out, and the parser also reads that as no name.
    std::string line = digest_ + " " + std::to_string(scanStatus) + " " + std::to_string(threatType);
    if (!threatName.empty()) line += " " + threatName;
    return line + "\n";
}

int ScanTarget::waitForEnd(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || reaped_) return -1;
    // A pidfd becomes readable when the process ends, which lets poll bound the wait. If
    // pidfd_open fails, the code goes straight to waitpid.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int ready;
        do ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        // On a timeout it returns -1 without reaping, so the process keeps running and kill or the
        // destructor can still end it.
        if (ready <= 0) return -1;
    }
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    // reaped_ is set even when waitpid did not return this pid, so no later call waits on it
    // again.
    reaped_ = true;
    if (r != pid_) return -1;
    // Returns, for example, 9 after SIGKILL. A normal exit gives 0 whatever its exit code.
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

int ScanTarget::finish(std::chrono::milliseconds limit) {
    if (input_ >= 0) ::close(input_);
    // Setting input_ to -1 keeps the destructor from closing the descriptor a second time.
    input_ = -1;
    return waitForEnd(limit);
}

void ScanTarget::kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Only EINTR leads to another waitpid. SIGKILL cannot be caught, so the blocking wait ends
    // once the process is gone.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

}  // namespace outside::scan_engine
