#include "platform/netext/FlowSourceClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::netext {

std::optional<FlowSourceClient> FlowSourceClient::connect(const std::string& socketPath, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
        if (error) *error = "not a usable socket path: " + socketPath;
        return std::nullopt;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (error) *error = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    FlowSourceClient client(fd);
    client.setTimeout(std::chrono::seconds(30));
    return client;
}

FlowSourceClient::FlowSourceClient(FlowSourceClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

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
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool FlowSourceClient::sendBytes(std::string_view bytes) {
    if (fd_ < 0) return false;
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

std::optional<std::string> FlowSourceClient::readAnswer() {
    if (fd_ < 0) return std::nullopt;
    auto readFully = [&](char* buffer, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::recv(fd_, buffer + done, size - done, 0);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                return false;
            }
        }
        return true;
    };
    unsigned char header[4];
    if (!readFully(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    std::uint32_t length = frameLength(header);
    if (length > kMaxMessageBytes) return std::nullopt;
    std::string body(length, '\0');
    if (length > 0 && !readFully(body.data(), length)) return std::nullopt;
    return body;
}

std::optional<std::string> FlowSourceClient::send(const FlowMessage& flow) {
    if (!sendBytes(frame(encodeRequest(flow)))) return std::nullopt;
    return readAnswer();
}

bool FlowSourceClient::stop() {
    if (!sendBytes(frame(encodeRequest(StopMessage{})))) return false;
    return readAnswer() == "stopped";
}

}  // namespace platform::netext
