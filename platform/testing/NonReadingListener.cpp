/*
 * Listens on a Unix stream socket bound to a fresh endpoint name, accepts connections on its own
 * thread, sends each the encoded acceptance and then keeps it open without reading. The thread
 * appends descriptors under mutex_ and signals changed_, which waitForConnections waits on.
 * closedByTheService and messagesWaiting go over the same list under that lock with only poll and
 * MSG_PEEK, so unread bytes stay queued. The destructor shuts the listener down so the thread can
 * be joined before any descriptor closes.
 */
#include "platform/testing/NonReadingListener.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/xpc/SocketAddress.h"
#include "platform/xpc/WireFormat.h"

namespace platform::testing {

NonReadingListener::NonReadingListener() : name_(xpc::detail::freshEndpointName()) {
    auto address = xpc::detail::abstractAddress(name_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!address || listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0) {
        int error = errno;
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error(std::string("cannot listen: ") + std::strerror(error));
    }
    // Started only after listen succeeded; on a throw no thread exists to join.
    acceptor_ = std::thread([this] { accept(); });
}

NonReadingListener::~NonReadingListener() {
    // A blocked accept returns once the socket is shut down.
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the connections are closed, so the list no longer grows while the loop below
    // runs.
    acceptor_.join();
    ::close(listener_);
    for (int fd : connections_) ::close(fd);
}

void NonReadingListener::accept() {
    const std::string accepted = xpc::detail::encodeAccepted();
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Interrupted or aborted accepts are retried; any other error ends the thread.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // The acceptance fits any empty socket whole.
        if (::send(fd, accepted.data(), accepted.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(accepted.size())) {
            ::close(fd);
            // A connection that took less than the whole acceptance is closed and never counted.
            continue;
        }
        std::lock_guard lock(mutex_);
        connections_.push_back(fd);
        changed_.notify_all();
    }
}

bool NonReadingListener::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connections_.size() >= count; });
}

std::size_t NonReadingListener::closedByTheService() const {
    std::lock_guard lock(mutex_);
    std::size_t closed = 0;
    for (int fd : connections_) {
        // The service's end, shut down or closed, shows as a hang-up; the bytes waiting stay unread.
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) ++closed;
    }
    return closed;
}

std::size_t NonReadingListener::messagesWaiting() const {
    std::lock_guard lock(mutex_);
    std::size_t messages = 0;
    for (int fd : connections_) {
        int available = 0;
        // A failing ioctl or an empty socket adds nothing.
        if (::ioctl(fd, FIONREAD, &available) != 0 || available <= 0) continue;
        std::string bytes(static_cast<std::size_t>(available), '\0');
        ssize_t n = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) continue;
        std::size_t at = 0;
        // With a header of H bytes and bodies of 10 and 20, 2H+25 bytes waiting count one message;
        // the rest stays uncounted.
        while (static_cast<std::size_t>(n) - at >= xpc::detail::kFrameHeaderLength) {
            std::size_t whole = xpc::detail::kFrameHeaderLength + xpc::detail::bodyLength(bytes.data() + at);
            if (static_cast<std::size_t>(n) - at < whole) break;
            at += whole;
            ++messages;
        }
    }
    return messages;
}

}  // namespace platform::testing
