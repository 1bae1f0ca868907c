#include "platform/xpc/SocketAddress.h"

#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/installation/InstallationSettings.h"
#include "platform/xpc/Endpoint.h"

namespace platform::xpc::detail {

std::string machServiceSocketPath(std::string_view name) {
    return installation::settings().xpcFolder + "/" + std::string(name);
}

foundation::Outcome<SocketAddress> machServiceAddress(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return foundation::Outcome<SocketAddress>::failure("not a usable service name");
    std::string path = machServiceSocketPath(name);
    SocketAddress a;
    if (path.size() >= sizeof a.address.sun_path)
        return foundation::Outcome<SocketAddress>::failure("the socket path \"" + path + "\" is too long");
    a.address.sun_family = AF_UNIX;
    std::memcpy(a.address.sun_path, path.data(), path.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return a;
}

std::optional<SocketAddress> abstractAddress(std::string_view name) {
    if (!Endpoint::isWellFormedName(name)) return std::nullopt;
    SocketAddress a;
    a.address.sun_family = AF_UNIX;
    // The leading NUL puts the name in the abstract namespace; the length, not a terminator, ends it.
    a.address.sun_path[0] = '\0';
    std::memcpy(a.address.sun_path + 1, name.data(), name.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

std::string freshEndpointName() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // No kernel randomness: a name that collides is only refused at bind, never shared.
            std::random_device device;
            for (; got < sizeof bytes; ++got) bytes[got] = static_cast<unsigned char>(device());
        }
    }
    static const char digits[] = "0123456789abcdef";
    std::string name = "vx-xpc-";
    for (unsigned char b : bytes) {
        name.push_back(digits[b >> 4]);
        name.push_back(digits[b & 15]);
    }
    return name;
}

int connectTo(const SocketAddress& address, std::chrono::milliseconds limit) {
    // A Unix socket's connect does not run in the background: a non-blocking one fails at once with EAGAIN
    // when the backlog is full, and poll cannot wait for room there. A blocking connect waits for room for
    // as long as the socket's send time-out, so that is the limit.
    const bool wait = limit.count() > 0;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int error = 0;
    for (;;) {
        if (wait) {
            auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                error = ETIMEDOUT;
                break;
            }
            timeval timeout{static_cast<time_t>(left.count() / 1000000),
                            static_cast<suseconds_t>(left.count() % 1000000)};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) return fd;
        error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN && wait) error = ETIMEDOUT;
        break;
    }
    ::close(fd);
    errno = error;
    return -1;
}

}  // namespace platform::xpc::detail
