#include "platform/testing/LoopbackNetwork.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace platform::testing {

namespace {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
};

Address address(const std::string& text, std::uint16_t port) {
    Address a;
    if (text.find(':') == std::string::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) != 1) throw std::invalid_argument(text);
        a.length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) != 1) throw std::invalid_argument(text);
        a.length = sizeof(sockaddr_in6);
        a.family = AF_INET6;
    }
    return a;
}

std::uint16_t portOf(int fd) {
    sockaddr_storage s{};
    socklen_t length = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length);
    return ntohs(s.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
}

std::runtime_error failure(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// Waits for the descriptor to be readable; false on time-out.
bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    return n > 0;
}

}  // namespace

TcpListener::TcpListener(const std::string& text, std::string reply) : reply_(std::move(reply)) {
    Address a = address(text, 0);
    fd_ = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0 || ::listen(fd_, 64) != 0)
        throw failure("cannot listen on " + text);
    port_ = portOf(fd_);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

TcpListener::~TcpListener() {
    std::uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) < 0) std::abort();
    thread_.join();
    ::close(fd_);
    ::close(stop_);
}

void TcpListener::run() {
    std::vector<int> connections;
    for (;;) {
        std::vector<pollfd> fds{{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
        for (int c : connections) fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) connections.push_back(c);
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            int c = fds[i].fd;
            char buffer[65536];
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n > 0) {
                auto now = std::chrono::steady_clock::now();
                {
                    std::lock_guard lock(mutex_);
                    received_.emplace_back(buffer, static_cast<std::size_t>(n));
                    arrivals_.push_back(now);
                }
                changed_.notify_all();
                ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
            // One exchange per connection: the reply's end is the connection's.
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
            std::erase(connections, c);
        }
    }
    for (int c : connections) ::close(c);
}

std::vector<std::string> TcpListener::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::chrono::steady_clock::time_point> TcpListener::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

bool TcpListener::waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

TcpExchange exchange(const std::string& text, std::uint16_t port, const std::string& bytes,
                     std::chrono::milliseconds timeout) {
    TcpExchange result;
    Address a = address(text, port);
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw failure("cannot make a socket");
    timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0) {
        result.error = errno;
        ::close(fd);
        return result;
    }
    result.connected = true;
    result.localPort = portOf(fd);
    result.sentAt = std::chrono::steady_clock::now();
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        result.error = errno;
        ::close(fd);
        return result;
    }
    std::string reply;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd, left)) {
            result.error = ETIMEDOUT;
            break;
        }
        char buffer[65536];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result.error = errno;
        break;
    }
    if (result.error == 0) result.reply = reply;
    ::close(fd);
    return result;
}

void deliverDnsAnswer(const std::vector<std::uint8_t>& message, const std::string& text) {
    Address server = address(text, 53);
    Address client = address(text, 0);
    int from = ::socket(server.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int to = ::socket(server.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (from < 0 || to < 0 || ::bind(from, reinterpret_cast<sockaddr*>(&server.storage), server.length) != 0 ||
        ::bind(to, reinterpret_cast<sockaddr*>(&client.storage), client.length) != 0)
        throw failure("cannot make the sockets of a DNS answer on " + text);
    Address target = address(text, portOf(to));
    if (::sendto(from, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&target.storage),
                 target.length) < 0)
        throw failure("cannot send a DNS answer");
    if (!readable(to, std::chrono::seconds(10))) throw std::runtime_error("the DNS answer did not arrive");
    char buffer[65536];
    ::recv(to, buffer, sizeof buffer, 0);
    ::close(from);
    ::close(to);
}

}  // namespace platform::testing
