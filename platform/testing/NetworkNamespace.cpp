/*
 * Moves the process into a network namespace of its own with loopback up, records why it could
 * not, and answers tests' questions about netfilter there by running the iptables tools and
 * reading the kernel's queue table. As with mounts, a held reason starts as not-in-a-namespace and
 * is cleared only when unshare and raising loopback both succeed. The NFQUEUE check starts from
 * that reason. outputOf keeps a program's standard output and runQuietly only its exit status;
 * both wait for the child to end.
 */
#include "platform/testing/NetworkNamespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Each spawned tool gets the test's own environment, so posix_spawnp finds iptables through its
// PATH.
extern char** environ;

namespace platform::testing {

namespace {

std::optional<std::string>& unavailable() {
    static std::optional<std::string> why = std::string("the test binary was not started in a network namespace");
    return why;
}

// The program's standard output.
std::string outputOf(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // An empty result stands for a failed pipe or spawn as well as for a program that printed
    // nothing.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(fds[0]);
    return out;
}

// The program's exit status, or -1 when it could not run.
int runQuietly(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by a signal also yields -1, the same as one that could not start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void enterOwnNetworkNamespace() {
    if (::geteuid() != 0) {
        unavailable() = "the test does not run as root, so it cannot have a network namespace of its own";
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        unavailable() = std::string("cannot make a network namespace: ") + std::strerror(errno);
        return;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads loopback's flags, then writes them back with IFF_UP added; the comma operator sets the
    // flag only after the read succeeded.
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
              (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP), ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) ::close(fd);
    if (!up) {
        unavailable() = std::string("cannot bring loopback up in the network namespace: ") + std::strerror(errno);
        return;
    }
    unavailable().reset();
}

const std::optional<std::string>& networkNamespaceUnavailable() { return unavailable(); }

const std::optional<std::string>& netfilterQueueUnavailable() {
    // Computed once by the lambda on the first call; later calls return the stored answer.
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        if (networkNamespaceUnavailable()) return networkNamespaceUnavailable();
        // -w waits for the xtables lock; making a chain first tells a missing iptables apart from
        // a missing NFQUEUE target.
        if (runQuietly({"iptables", "-w", "-N", "vx-queue-probe"}) != 0)
            return std::string("iptables cannot make a chain here (is iptables installed?)");
        int queue = runQuietly({"iptables", "-w", "-A", "vx-queue-probe", "-p", "tcp", "-j", "NFQUEUE", "--queue-num",
                                "1", "--queue-bypass"});
        // The probe chain is flushed and deleted whatever the append returned.
        runQuietly({"iptables", "-w", "-F", "vx-queue-probe"});
        runQuietly({"iptables", "-w", "-X", "vx-queue-probe"});
        if (queue != 0) return std::string("the kernel has no NFQUEUE target for iptables");
        return std::nullopt;
    }();
    return why;
}

bool netfilterRulesShow(const std::string& text) {
    // A tool that cannot run adds nothing to the joined text.
    return (outputOf({"iptables-save"}) + outputOf({"ip6tables-save"})).find(text) != std::string::npos;
}

std::optional<std::uint32_t> packetsQueued(std::uint16_t queue) {
    // One line per bound queue: number, peer, waiting, copy mode and range, dropped twice, last packet id.
    std::ifstream table("/proc/net/netfilter/nfnetlink_queue");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        unsigned number = 0, skipped = 0;
        std::uint32_t last = 0;
        if (!(fields >> number) || number != queue) continue;
        for (int i = 0; i < 6; ++i) fields >> skipped;
        if (fields >> last) return last;
    }
    // No line for the queue gives none, not zero.
    return std::nullopt;
}

}  // namespace platform::testing
