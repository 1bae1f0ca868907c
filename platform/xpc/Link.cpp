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

FrameReader::Status FrameReader::next(std::string_view& body) {
    for (;;) {
        std::size_t available = end_ - start_;
        if (available >= kFrameHeaderLength) {
            std::size_t length = bodyLength(buffer_.data() + start_);
            if (length > kMaxFrameBodyLength) return Status::tooLong;
            std::size_t whole = kFrameHeaderLength + length;
            if (available >= whole) {
                body = std::string_view(buffer_.data() + start_ + kFrameHeaderLength, length);
                start_ += whole;
                return Status::frame;
            }
            if (whole > buffer_.size()) buffer_.resize(whole);
        }
        if (available == 0) {
            start_ = end_ = 0;
            // A buffer grown for one large frame is given back once that frame is gone.
            if (buffer_.size() > kInitialSize) std::vector<char>(kInitialSize).swap(buffer_);
        } else if (start_ > 0) {
            // The partial frame moves to the front so that the rest of it fits behind it.
            std::memmove(buffer_.data(), buffer_.data() + start_, available);
            start_ = 0;
            end_ = available;
        }
        ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Wait in poll rather than in a blocking recv: a blocking recv also wakes whenever the peer
            // reads what this side wrote (the socket's write space), which would cost every round trip
            // a second wake-up of this thread. poll wakes for incoming bytes only.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Status::failed;
            continue;
        }
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return available == 0 ? Status::endOfStream : Status::truncated;
        } else if (errno != EINTR) {
            return Status::failed;
        }
    }
}

}  // namespace platform::xpc::detail
