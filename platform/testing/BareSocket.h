// Test support for the benchmarks: the bare Unix-socket ping-pong that an XPC round trip is measured against,
// with messages as long as the XPC frames they stand beside. The server side is the test peer program's
// "bare" mode.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/xpc/WireFormat.h"

namespace platform::testing {

inline int connectBare(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to the bare server");
    }
    return fd;
}

// `count` pings as long as the frame of a call of `selector` with the one text argument, each answered by a
// pong as long as an empty reply's frame.
inline void bareRoundTrips(int fd, const std::string& selector, const std::string& text, int count) {
    std::string ping(xpc::detail::encodeCall(1, true, selector, {text}).size(), 'p');
    std::uint32_t length = static_cast<std::uint32_t>(ping.size() - 4);
    std::memcpy(ping.data(), &length, 4);
    char pong[17];
    for (int i = 0; i < count; ++i) {
        if (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ping.size()))
            throw std::runtime_error("bare send failed");
        std::size_t got = 0;
        while (got < sizeof pong) {
            ssize_t n = ::recv(fd, pong + got, sizeof pong - got, 0);
            if (n <= 0) throw std::runtime_error("bare receive failed");
            got += static_cast<std::size_t>(n);
        }
    }
}

}  // namespace platform::testing
