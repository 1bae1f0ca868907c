/*
 * Connects to the flow source's Unix socket and exchanges framed messages with it. It sends either
 * one request and waits for its answer, or a run of flows whose verdicts are matched back by
 * request id. connect and adopt both set the 30-second time-out. The blocking path (exchange,
 * sendBytes, readReply) uses it as the socket's send and receive time-outs, and askPipelined uses
 * it as its poll wait. Failures come back as a NoAnswer, which whyNoAnswer turns into advice; the
 * object owns its descriptor, and a move leaves -1 behind.
 */
#include "platform/netext/FlowSourceClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/installation/InstallationSettings.h"

namespace platform::netext {

std::optional<FlowSourceClient> FlowSourceClient::connect(const std::string& socketPath, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size test leaves room for the terminating NUL, which the copy below includes.
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        if (error) *error = "not a usable socket path: " + socketPath;
        return std::nullopt;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved at once because strerror and close may change it; a failed socket() also
        // lands here with fd -1, so only a real descriptor is closed.
        const int failure = errno;
        if (error) {
            *error = socketPath + ": " + std::strerror(failure);
            if (failure == ENOENT)
                *error += " (no flow source listens there: is the filter running, with the same system root "
                          "VX_SYSTEM_ROOT and flow socket VX_FLOW_SOURCE_SOCKET as this program?)";
            else if (failure == ECONNREFUSED)
                *error += " (a socket is there, but no process listens on it: the filter that made it has ended)";
        }
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    FlowSourceClient client(fd);
    // The time-out is set on the socket itself, so blocking sends and receives give up after 30 s
    // rather than wait on a silent host.
    client.setTimeout(std::chrono::seconds(30));
    return client;
}

FlowSourceClient FlowSourceClient::adopt(int fd) {
    FlowSourceClient client(fd);
    client.setTimeout(std::chrono::seconds(30));
    return client;
}

std::string FlowSourceClient::whyNoAnswer(NoAnswer why) {
    switch (why) {
    // The advice depends on this process's effective uid: a uid that is neither root nor the
    // configured flow-source user points to the refusal by user, and any other uid to the peer
    // check.
    case NoAnswer::closed: {
        // The service tells nobody why it refused; who we are says what it most likely was.
        const uid_t user = ::geteuid();
        const auto& serviceUser = installation::settings().flowSourceUserId;
        if (user != 0 && (!serviceUser || user != *serviceUser))
            return "the service refused this connection: only root or the user that its VX_FLOW_SOURCE_USER names "
                   "may feed flows, and this program runs as uid " +
                   std::to_string(user) +
                   "; see the service's log (its standard error), line \"Flow source: refused a connection: ...\".";
        return "it closed the connection. Most likely its peer check refused this program, which must run from "
               "a folder in the filter's VX_PEER_EXECUTABLE_FOLDERS (by default /Applications, "
               "/Library/SystemExtensions and /Library/PrivilegedHelperTools under its system root) that nobody "
               "but root can change, as root or with the group in its VX_PEER_GROUP (\"vx\" by default) unless "
               "its VX_PEER_USER_IDS says otherwise; the filter's log (its standard error) gives the reason "
               "in a line \"Flow source: refused a connection: ...\". Else the filter ended or stopped meanwhile.";
    }
    case NoAnswer::timedOut:
        return "nothing came in time; the filter is alive but did not answer (its log, on its standard error, "
               "shows what it was doing).";
    case NoAnswer::malformed:
        return "its answer was no flow-source message; is something else listening on that socket?";
    }
    return "unknown reason";
}

FlowSourceClient::FlowSourceClient(FlowSourceClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

// Closes the descriptor held before taking over; the self-check keeps a self-move from closing the
// descriptor it keeps.
FlowSourceClient& FlowSourceClient::operator=(FlowSourceClient&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FlowSourceClient::~FlowSourceClient() {
    if (fd_ >= 0) ::close(fd_);
}

void FlowSourceClient::setTimeout(std::chrono::milliseconds timeout) {
    timeout_ = timeout;
    // Example: 1500 ms is 1,500,000 µs, split into tv {1, 500000}. An expired SO_RCVTIMEO makes
    // recv fail with EAGAIN or EWOULDBLOCK, which readReply reports as timedOut.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool FlowSourceClient::sendBytes(std::string_view bytes) {
    if (fd_ < 0) return false;
    // send may take only part of the bytes, so the loop repeats, retrying on EINTR. MSG_NOSIGNAL
    // makes a closed peer an EPIPE error instead of a SIGPIPE, and errno is left for exchange to
    // classify.
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

FlowSourceClient::Reply FlowSourceClient::readReply() {
    if (fd_ < 0) return {std::nullopt, NoAnswer::closed};
    // Whether all of it came; else why not.
    auto readFully = [&](char* buffer, std::size_t size) -> std::optional<NoAnswer> {
        std::size_t done = 0;
        // A zero read means the host closed, EAGAIN means the receive time-out ran out, and errors
        // other than EINTR count as closed.
        while (done < size) {
            ssize_t n = ::recv(fd_, buffer + done, size - done, 0);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n == 0) {
                return NoAnswer::closed;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return NoAnswer::timedOut;
            } else if (errno != EINTR) {
                return NoAnswer::closed;
            }
        }
        return std::nullopt;
    };
    unsigned char header[4];
    if (auto why = readFully(reinterpret_cast<char*>(header), sizeof header)) return {std::nullopt, *why};
    std::uint32_t length = frameLength(header);
    // The length is checked before the body is allocated, so a frame announcing more than
    // kMaxMessageBytes costs no memory.
    if (length > kMaxMessageBytes) return {std::nullopt, NoAnswer::malformed};
    std::string body(length, '\0');
    if (length > 0) {
        if (auto why = readFully(body.data(), length)) return {std::nullopt, *why};
    }
    // why keeps its default here; callers read it only when answer is empty.
    return {std::move(body), NoAnswer::closed};
}

FlowSourceClient::Reply FlowSourceClient::ask(const FlowMessage& flow) {
    // A host that refused us may have closed the socket before we wrote: that counts as a close too.
    return exchange(frame(encodeRequest(flow)));
}

FlowSourceClient::Reply FlowSourceClient::askToStop() { return exchange(frame(encodeRequest(StopMessage{}))); }

FlowSourceClient::Reply FlowSourceClient::exchange(std::string_view request) {
    if (!sendBytes(request)) {
        // The send time-out ran out while the host read nothing.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {std::nullopt, NoAnswer::timedOut};
        return {std::nullopt, NoAnswer::closed};
    }
    return readReply();
}

FlowSourceClient::Verdicts FlowSourceClient::askPipelined(std::span<const FlowMessage> flows) {
    Verdicts result;
    // Each verdict lands at its flow's index, and since every accepted verdict is non-empty, an
    // empty slot marks a flow that got none.
    result.answers.resize(flows.size());
    if (fd_ < 0) {
        result.why = NoAnswer::closed;
        return result;
    }
    // The ids are reserved before anything is sent, so a later call never reuses them even when
    // this one ends early. Example: nextRequestId_ 1 with three flows uses ids 1 to 3 and leaves
    // 4.
    const std::uint64_t first = nextRequestId_;
    nextRequestId_ += flows.size();
    // Writing and reading go on together: a host that answers while we still write must not find us
    // blocked on a full socket, nor we it. Requests are encoded a socket's worth ahead of what was sent, so
    // that the host has work while the rest is encoded.
    constexpr std::size_t kAheadBytes = 64 * 1024;
    constexpr std::size_t kReadBytes = 64 * 1024;
    std::string requests, in;
    std::size_t encoded = 0, sent = 0, answered = 0;
    while (answered < flows.size()) {
        // Refills only when under 64 KiB is unsent, dropping the sent prefix first. The last frame
        // may overshoot: starting empty with 100-byte frames, 656 are encoded.
        if (encoded < flows.size() && requests.size() - sent < kAheadBytes) {
            requests.erase(0, sent);
            sent = 0;
            for (; encoded < flows.size() && requests.size() < kAheadBytes; ++encoded) {
                FlowMessage flow = flows[encoded];
                flow.requestId = first + encoded;
                requests += frame(encodeRequest(flow));
            }
        }
        // POLLOUT is asked for only while unsent bytes remain; a wait that runs the whole time-out
        // with nothing ready ends the run as timedOut.
        pollfd p{fd_, static_cast<short>(POLLIN | (sent < requests.size() ? POLLOUT : 0)), 0};
        int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            result.why = ready == 0 ? NoAnswer::timedOut : NoAnswer::closed;
            break;
        }
        if ((p.revents & POLLOUT) && sent < requests.size()) {
            ssize_t n = ::send(fd_, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // The host may have answered and closed; what it sent is still read below.
                requests.resize(sent);
                // With the unsent bytes gone and everything marked encoded, POLLOUT is never asked
                // again and the loop only reads.
                encoded = flows.size();
            }
        }
        // POLLHUP and POLLERR lead to a read too, which then returns 0 or an error and ends the
        // run as closed.
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const std::size_t had = in.size();
        in.resize(had + kReadBytes);
        ssize_t n = ::recv(fd_, in.data() + had, kReadBytes, MSG_DONTWAIT);
        in.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
            result.why = NoAnswer::closed;
            break;
        }
        std::size_t used = 0;
        while (!result.why) {
            FrameCut cut = cutFrame(std::string_view(in).substr(used));
            if (cut.state == FrameCut::State::incomplete) break;
            if (cut.state == FrameCut::State::oversized) {
                result.why = NoAnswer::malformed;
                break;
            }
            auto decoded = decodeAnswer(cut.body);
            used += 4 + cut.length;
            auto* answer = std::get_if<FlowSourceAnswer>(&decoded);
            // Ours, not answered yet, and a verdict.
            if (!answer || !answer->requestId || *answer->requestId - first >= flows.size() ||
                !result.answers[*answer->requestId - first].empty() || answer->text == "stopped") {
                // The subtraction is unsigned, so an id below first wraps to a huge value and
                // fails the same range test. Example: first 5 with three flows accepts ids 5 to 7;
                // ids 4 and 8 are malformed.
                result.why = NoAnswer::malformed;
                break;
            }
            result.answers[*answer->requestId - first] = std::move(answer->text);
            ++answered;
        }
        if (result.why) break;
        // Only whole frames are erased, so a partial one at the front is completed by the next
        // read.
        in.erase(0, used);
    }
    return result;
}

}  // namespace platform::netext
