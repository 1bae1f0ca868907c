// Internal: reads the frames of one connection's socket (WireFormat.h gives their shape).
//
// It reads ahead as far as the kernel has bytes, so that a message costs one read when it arrives whole.
// Its memory follows the bytes that have arrived, never what a header announces: the buffer starts small,
// at most doubles when it is full and the frame in it is not, and shrinks back once the large frame is
// gone. What it holds beyond its first buffer is taken from a FrameBudget (FrameBudget.h) and given back
// when it shrinks or goes. Large buffers are mapped pages of their own, so that what is given back returns
// to the system at once.
//
// Threading: one reader belongs to one thread (a connection's reader thread).
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/xpc/FrameBudget.h"

namespace platform::xpc::detail {

class FrameReader {
public:
    enum class Status {
        frame,        // `body` holds the next body, valid until the next call
        endOfStream,  // the peer closed between frames
        truncated,    // the peer closed inside a frame
        tooLong,      // a frame announced a body above the limit
        overBudget,   // the frame's next bytes would take the budget past its limit
        noMemory,     // the system gave no memory for the frame's next bytes
        failed,       // the socket failed (reset, shut down with data pending)
    };

    static constexpr std::size_t kInitialSize = 16 * 1024;

    explicit FrameReader(int fd, FrameBudget& budget = FrameBudget::process());
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    Status next(std::string_view& body);

    // The body length that the frame being read announces (after tooLong, overBudget, noMemory: the one
    // refused); 0 before its header is whole.
    std::size_t announcedLength() const { return announced_; }
    // How many bytes the buffer holds room for now.
    std::size_t capacity() const { return size_; }

private:
    // Changes the buffer to `size` bytes (whole pages), keeping its first bytes, and takes or gives back the
    // difference in the budget; false with `failure` set (overBudget, noMemory) when it cannot.
    bool resize(std::size_t size, Status& failure);

    const int fd_;
    FrameBudget& budget_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t start_ = 0, end_ = 0;
    std::size_t announced_ = 0;
};

}  // namespace platform::xpc::detail
