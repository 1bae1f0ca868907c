/*
 * Runs a Python HTTPS test server as a child process and reads back what it received. The
 * constructor makes a temporary folder, creates certificates there with a shell script and writes
 * the answer table as JSON. It then starts the server with paths into that folder and takes the
 * port from the first line the server prints. Requests come back from the JSON-lines log the
 * server appends to, and the trickle rate is passed through a file. stop, used by the destructor
 * and by a failing constructor, ends the child and removes the folder.
 */
#include "outside/url-status-service/UrlStatusServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/json/Json.h"

extern char** environ;

namespace outside::url_status_service {

namespace {

namespace fs = std::filesystem;

const char* const scriptFolder = VX_URL_STATUS_SERVICE_DIR;
const char* const python = VX_PYTHON3;

// strerror is appended only when errno is non-zero, which is why callers reporting a failure that
// is not a system error clear errno first.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("url-status-service: " + what + (errno ? std::string(": ") + std::strerror(errno) : ""));
}

// Starts argv[0] with the argument vector (never a shell); the child's standard output goes to outFd when it
// is not -1. The child starts with default signal handling whatever the test process has set up.
pid_t spawn(const std::vector<std::string>& args, int outFd) {
    // argv points into the strings of args, which outlive the posix_spawn call.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The empty mask unblocks every signal in the child. SIGTERM is reset to default so that
    // stop()'s SIGTERM ends the server even if the test process ignores it.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number instead of setting errno; copying it lets fail() print
    // it.
    if (rc != 0) {
        errno = rc;
        fail("cannot start " + args[0]);
    }
    return pid;
}

// Waits for the child to end, at most `limit`; true when it has been reaped.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
    // A pidfd becomes readable when the process exits, so poll waits until exit or until limit
    // milliseconds pass, 10000 for stop()'s 10 s. If pidfd_open fails, the loop below is used
    // instead.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int ready;
        do ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        if (ready <= 0) return false;
        // Retried on EINTR; this reaps the child, so no zombie is left.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return true;
    }
    // Kernels without pidfd: poll the exit with a deadline, as there is no other event to wait on.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        // A waitpid error other than EINTR, such as no such child, counts as reaped, since nothing
        // is left to wait for.
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Standard base64 with '=' padding. For example, "ab" is 0x616200 as 24 bits, split into 24, 22, 8
// and one padding sign: "YWI=". The single byte "a" becomes "YQ==".
std::string base64(std::string_view bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // rest is 1 or 2; the missing low bytes count as zero.
    if (size_t rest = bytes.size() - i) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The body goes base64-encoded, so any bytes, not only valid UTF-8, fit into the JSON table.
platform::json::Value tableEntry(const Answer& a) {
    return {{"status", a.status}, {"bodyBase64", base64(a.body)}, {"delay", a.delaySeconds}, {"gather", a.gather}};
}

// Reads one byte at a time up to the first newline, with 20 s overall; the time left is recomputed
// before each poll. End of file first means the server exited. stoi ignores trailing characters,
// so "8443\r" gives 8443; the result must lie between 1 and 65535.
int readPort(int fd, pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail("the server named no port in time (pid " + std::to_string(pid) + ")");
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) fail("poll");
        // A poll that timed out loops back, where the time left, now zero or less, ends in fail().
        if (ready == 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("the server ended before naming its port");
        if (c == '\n') break;
        line += c;
    }
    try {
        int port = std::stoi(line);
        if (port > 0 && port < 65536) return port;
    } catch (const std::exception&) {
    }
    // Cleared so the message carries no stale system error.
    errno = 0;
    fail("the server's first line is no port: " + line);
}

}  // namespace

// Names are compared case-insensitively, and the first matching field wins when a name repeats. An
// absent name gives nullopt.
std::optional<std::string> RecordedRequest::headerField(std::string_view name) const {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    std::string wanted = lower(name);
    for (const auto& [n, v] : headerFields)
        if (lower(n) == wanted) return v;
    return std::nullopt;
}

Answer UrlStatusServer::standardAnswer() { return Answer{200, R"({"status_code":0,"categories":[]})", 0, 0}; }

// The script must leave ca.pem, server.pem and server.key in folder, which caFile() and the
// server's command line use. An exit by signal or with a non-zero status throws.
void UrlStatusServer::makeCertificates(const fs::path& folder) {
    pid_t pid = spawn({"/bin/bash", std::string(scriptFolder) + "/make-certs.sh", folder.string()}, -1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    errno = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("make-certs.sh failed for " + folder.string());
}

UrlStatusServer::UrlStatusServer(std::map<std::string, Answer> answers, Answer defaultAnswer) {
    // mkdtemp replaces XXXXXX in place, hence the writable buffer of pattern.
    std::string pattern = (fs::temp_directory_path() / "url-status-service.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("mkdtemp");
    folder_ = pattern;
    int pipeFds[2] = {-1, -1};
    try {
        makeCertificates(folder_);

        platform::json::Value table = {{"answers", platform::json::Value::object()},
                                       {"default", tableEntry(defaultAnswer)}};
        for (const auto& [key, answer] : answers) table["answers"][key] = tableEntry(answer);
        std::ofstream(folder_ / "table.json") << platform::json::write(table);
        // Creates the empty log, so requests() finds a file before the first request.
        std::ofstream(folder_ / "requests.jsonl").flush();
        fs::create_directory(staticFolder());

        // O_CLOEXEC keeps both ends out of children; the spawn's dup2 gives the child its own copy
        // as standard output. The parent closes its write end below, so readPort sees end of file
        // if the child exits without a port.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe");
        pid_ = spawn({python, std::string(scriptFolder) + "/url-status-server.py", "--table",
                      (folder_ / "table.json").string(), "--log", (folder_ / "requests.jsonl").string(), "--cert",
                      (folder_ / "server.pem").string(), "--key", (folder_ / "server.key").string(),
                      "--static", staticFolder().string(), "--trickle", (folder_ / "trickle").string()},
                     pipeFds[1]);
        ::close(pipeFds[1]);
        pipeFds[1] = -1;
        port_ = readPort(pipeFds[0], pid_);
        ::close(pipeFds[0]);
    } catch (...) {
        for (int fd : pipeFds)
            if (fd >= 0) ::close(fd);
        stop();
        throw;
    }
}

UrlStatusServer::~UrlStatusServer() { stop(); }

// SIGTERM, up to 10 s to exit, then SIGKILL and another 10 s. Setting pid_ to -1 makes a second
// call skip the signals. remove_all with an error_code never throws, which matters in the
// destructor.
void UrlStatusServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!reap(pid_, std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            reap(pid_, std::chrono::seconds(10));
        }
        pid_ = -1;
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

// Only the file the server was started with changes, hence const.
void UrlStatusServer::trickleStaticFiles(double bytesPerSecond) const {
    // Renamed into place, so that a request never reads half a number.
    const fs::path temporary = folder_ / "trickle.new";
    std::ofstream(temporary) << bytesPerSecond;
    fs::rename(temporary, folder_ / "trickle");
}

std::string UrlStatusServer::caFile() const { return (folder_ / "ca.pem").string(); }

std::string UrlStatusServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

// The whole log is read on every call. Unparseable lines are skipped, and absent fields stay
// empty. Headers are [name, value] pairs kept in order, with repeats.
std::vector<RecordedRequest> UrlStatusServer::requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(folder_ / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        auto v = platform::json::parse(line);
        if (!v || !v->is_object()) continue;  // a line still being written
        RecordedRequest r;
        r.path = v->value("path", "");
        r.query = v->value("query", "");
        if (auto it = v->find("url"); it != v->end() && it->is_string()) r.url = it->get<std::string>();
        if (auto it = v->find("headers"); it != v->end() && it->is_array())
            for (const auto& pair : *it)
                if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
                    r.headerFields.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace outside::url_status_service
