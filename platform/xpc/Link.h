// Internal: one connected socket of a connection and the reading of its frames.
//
// A Link is shared by the connection, its reader thread and the reply functions handed out for calls
// that arrived on it (weakly); the descriptor is closed only when the last owner lets go, so no thread
// ever uses a descriptor number that was closed and reused. shutdown() is how anyone ends the link: the
// reader then sees the end of the stream, and writers fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::xpc::detail {

class Link {
public:
    // A frame that the peer has not taken whole after this long fails, so that a peer that stops reading,
    // or reads a little now and then, holds up no thread of ours for longer.
    static constexpr int kWriteTimeoutSeconds = 10;

    explicit Link(int fd, std::chrono::milliseconds writeTimeout = std::chrono::seconds(kWriteTimeoutSeconds));
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int fd() const { return fd_; }
    // Writes the whole frame; frames of concurrent writers never interleave. False when the socket failed
    // or the frame was not taken whole within the write time-out (counted once this writer's turn has
    // come); the caller then shuts the link down.
    bool write(std::string_view frame);
    void shutdown();

private:
    const int fd_;
    const std::chrono::milliseconds writeTimeout_;
    std::mutex writeMutex_;
};

// Reads frames from a socket, reading ahead as far as the kernel has bytes, so that a message costs one
// read when it arrives whole.
class FrameReader {
public:
    enum class Status {
        frame,        // `body` holds the next body, valid until the next call
        endOfStream,  // the peer closed between frames
        truncated,    // the peer closed inside a frame
        tooLong,      // a frame announced a body above the limit
        failed,       // the socket failed (reset, shut down with data pending)
    };

    explicit FrameReader(int fd) : fd_(fd), buffer_(kInitialSize) {}
    Status next(std::string_view& body);

private:
    static constexpr std::size_t kInitialSize = 64 * 1024;
    const int fd_;
    std::vector<char> buffer_;
    std::size_t start_ = 0, end_ = 0;
};

}  // namespace platform::xpc::detail
