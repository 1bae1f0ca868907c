// Internal: one connected socket of a connection and the writing of its frames (FrameReader.h reads them).
//
// A Link is shared by the connection, its reader thread and the reply functions handed out for calls
// that arrived on it (weakly); the descriptor is closed only when the last owner lets go, so no thread
// ever uses a descriptor number that was closed and reused. shutdown() is how anyone ends the link: the
// reader then sees the end of the stream, and writers fail.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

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

}  // namespace platform::xpc::detail
