// Internal: the memory that all connections of a process together may hold for messages that have not
// arrived whole.
//
// A frame's header announces a length of up to 16 MiB, but a reader's buffer grows only with the bytes that
// arrive; every byte that a buffer holds beyond a connection's first small buffer is taken from this budget
// and given back once the message is complete or the connection ends. A reader whose next growth would take
// the total past the limit is refused and its connection closed, so that peers that start large messages
// and never finish them take no more than the limit from the process, however many connections they open.
//
// Threading: every member is safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace platform::xpc::detail {

class FrameBudget {
public:
    // Four messages of the largest size may arrive at the same time.
    static constexpr std::size_t kProcessLimit = 64 * 1024 * 1024;

    explicit FrameBudget(std::size_t limit) : limit_(limit) {}
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

    // The budget of every connection of this process.
    static FrameBudget& process();

    // Takes `bytes` unless that would exceed the limit; false then, and nothing is taken.
    bool take(std::size_t bytes);
    void giveBack(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

}  // namespace platform::xpc::detail
