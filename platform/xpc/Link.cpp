#include "platform/xpc/Link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/xpc/WireFormat.h"

namespace platform::xpc::detail {

Link::Link(int fd, std::chrono::milliseconds writeTimeout) : fd_(fd), writeTimeout_(writeTimeout) {}

Link::~Link() { ::close(fd_); }

bool Link::write(std::string_view frame) {
    std::lock_guard lock(writeMutex_);
    // One deadline for the whole frame: a limit per send would let a peer that reads a little now and then
    // hold this writer for as long as it likes.
    const auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
    while (!frame.empty()) {
        ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            frame.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
    return true;
}

void Link::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace platform::xpc::detail
