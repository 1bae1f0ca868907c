#include "platform/xpc/FrameReader.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/xpc/WireFormat.h"

namespace platform::xpc::detail {

namespace {

std::size_t pageSize() {
    static const std::size_t size = [] {
        long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
    }();
    return size;
}

std::size_t roundUpToPages(std::size_t n) {
    std::size_t page = pageSize();
    return (n + page - 1) / page * page;
}

// What a buffer of this size takes from the budget: all beyond the first buffer.
std::size_t charged(std::size_t size) {
    std::size_t first = roundUpToPages(FrameReader::kInitialSize);
    return size > first ? size - first : 0;
}

}  // namespace

FrameReader::FrameReader(int fd, FrameBudget& budget) : fd_(fd), budget_(budget) {
    Status ignored;
    // Without it the first next() tries again.
    resize(roundUpToPages(kInitialSize), ignored);
}

FrameReader::~FrameReader() {
    if (data_) ::munmap(data_, size_);
    budget_.giveBack(charged(size_));
}

bool FrameReader::resize(std::size_t size, Status& failure) {
    std::size_t before = charged(size_), after = charged(size);
    if (after > before && !budget_.take(after - before)) {
        failure = Status::overBudget;
        return false;
    }
    void* moved = data_ ? ::mremap(data_, size_, size, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (moved == MAP_FAILED) {
        if (after > before) budget_.giveBack(after - before);
        failure = Status::noMemory;
        return false;
    }
    if (after < before) budget_.giveBack(before - after);
    data_ = static_cast<char*>(moved);
    size_ = size;
    return true;
}

FrameReader::Status FrameReader::next(std::string_view& body) {
    const std::size_t first = roundUpToPages(kInitialSize);
    for (;;) {
        std::size_t available = end_ - start_;
        // What the frame being read needs in the buffer: its header, then all of it once the header is in.
        std::size_t needed = kFrameHeaderLength;
        if (available >= kFrameHeaderLength) {
            announced_ = bodyLength(data_ + start_);
            if (announced_ > kMaxFrameBodyLength) return Status::tooLong;
            std::size_t whole = kFrameHeaderLength + announced_;
            if (available >= whole) {
                body = std::string_view(data_ + start_ + kFrameHeaderLength, announced_);
                start_ += whole;
                announced_ = 0;
                return Status::frame;
            }
            needed = whole;
        }
        if (available == 0) {
            start_ = end_ = 0;
        } else if (start_ > 0) {
            // The partial frame moves to the front so that the rest of it fits behind it.
            std::memmove(data_, data_ + start_, available);
            start_ = 0;
            end_ = available;
        }
        Status failure = Status::failed;
        // A buffer grown for a large frame is given back once that frame is gone.
        if (size_ > first && needed <= first && !resize(first, failure)) return failure;
        if (end_ == size_) {
            // Full, and the frame is not: at most twice the room, so memory follows what has arrived.
            std::size_t grown = size_ == 0 ? first : std::min(roundUpToPages(needed), 2 * size_);
            if (!resize(grown, failure)) return failure;
        }
        ssize_t n = ::recv(fd_, data_ + end_, size_ - end_, MSG_DONTWAIT);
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
