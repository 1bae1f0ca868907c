/*
 * A Unix stream socket server for tests that answers each framed request with an "allow" frame.
 * The constructor binds and listens, then starts an accept thread that polls the listening socket
 * together with an eventfd. Each accepted connection gets its own thread running serve(), which
 * buffers what recv brings and lets answerAll() cut whole frames with cutFrame(). It then sends
 * all the answers to that read before reading again. The destructor first signals the eventfd and
 * joins the accept thread, then shuts down every connection so that their blocked recv calls
 * return before those threads are joined.
 */
#include "platform/testing/BareFlowSource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/netext/FlowSourceMessage.h"

namespace platform::testing {

namespace {

using namespace platform::netext;

// Answers every whole request of `in` into `out`; the rest waits for more bytes. False for a frame that no
// flow source would take.
bool answerAll(std::string& in, std::string& out) {
    // Counts the bytes of whole frames answered so far. The buffer is trimmed once at the end, so
    // a partial frame stays at its front for the next read.
    std::size_t used = 0;
    while (true) {
        FrameCut cut = cutFrame(std::string_view(in).substr(used));
        // An oversized frame makes serve() stop reading, which ends that connection's thread.
        if (cut.state == FrameCut::State::oversized) return false;
        if (cut.state == FrameCut::State::incomplete) break;
        std::string_view body = cut.body;
        // Moves past the frame's four leading bytes and its body of cut.length bytes.
        used += 4 + cut.length;
        // The id, when the kind ends in "#", follows the kind.
        std::size_t kind = body.empty() ? 0 : static_cast<unsigned char>(body[0]);
        // body[0] gives the kind's length, so the kind fills body[1..kind] and body[kind] is its
        // last character. For example, a body of a 5 byte, "open#" and 8 id bytes gives kind 5 and
        // body[5] '#', so the answer is "allow" plus those 8 bytes; it needs at least 14 body
        // bytes.
        if (kind > 0 && body.size() >= 1 + kind + 8 && body[kind] == '#')
            out += frame(std::string("allow") + std::string(body.substr(1 + kind, 8)));
        else
            out += frame("allow");
    }
    in.erase(0, used);
    return true;
}

void serve(int fd) {
    std::string in, out;
    char buffer[64 * 1024];
    ssize_t n;
    // Retries an interrupted recv and stops on end of stream or any other error.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0 || (n < 0 && errno == EINTR)) {
        if (n < 0) continue;
        in.append(buffer, static_cast<std::size_t>(n));
        if (!answerAll(in, out)) break;
        std::string_view rest = out;
        // send may take only part of the buffer, so it is repeated until every answer has gone.
        while (!rest.empty()) {
            ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            // A send error or a zero-byte send ends serving this connection.
            if (sent <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        out.clear();
    }
}

}  // namespace

BareFlowSource::BareFlowSource(std::string socketPath) : socketPath_(std::move(socketPath)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the copy below includes.
    if (socketPath_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + socketPath_);
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    ::unlink(socketPath_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Any failing step, including socket or eventfd creation, takes this one path.
    if (listenFd_ < 0 || wakeFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        // errno is read before close() can change it.
        const std::string why = std::strerror(errno);
        if (listenFd_ >= 0) ::close(listenFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
        throw std::runtime_error("cannot listen on " + socketPath_ + ": " + why);
    }
    // Started only once both descriptors are valid, since accept() polls them.
    acceptThread_ = std::thread([this] { accept(); });
}

BareFlowSource::~BareFlowSource() {
    std::uint64_t one = 1;
    // Wakes accept()'s poll. If the write fails, the join below could never return, so the process
    // terminates instead.
    if (::write(wakeFd_, &one, sizeof one) < 0) std::terminate();
    acceptThread_.join();
    ::close(listenFd_);
    ::close(wakeFd_);
    ::unlink(socketPath_.c_str());
    // Every connection is shut down before any join, so each serve() blocked in recv sees end of
    // stream. Once the accept thread is joined, the list no longer grows.
    for (Connection& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
    for (Connection& c : connections_) {
        c.thread.join();
        ::close(c.fd);
    }
}

void BareFlowSource::accept() {
    while (true) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // After an interrupted poll the revents stay zero, so the loop simply polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // Any event on the eventfd, set only by the destructor, ends accepting.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A std::list keeps the reference to the new element valid while its thread is stored.
        std::lock_guard lock(mutex_);
        Connection& c = connections_.emplace_back();
        c.fd = fd;
        // Captures the descriptor by value, so the thread does not depend on the list element.
        c.thread = std::thread([fd] { serve(fd); });
    }
}

}  // namespace platform::testing
