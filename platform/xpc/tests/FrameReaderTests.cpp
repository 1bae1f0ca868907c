// Reading frames from a socket: frames split or joined by the kernel come out whole; the reader's memory
// follows the bytes that arrived, never what a header announces; and what all readers hold for unfinished
// frames stays within their budget, a reader past it being refused while the others go on.
#include "platform/xpc/FrameReader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "platform/xpc/WireFormat.h"

namespace platform::xpc::detail {
namespace {

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

std::string u32(std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}
std::string header(std::size_t length) { return u32(static_cast<std::uint32_t>(length)); }

// A connected pair of sockets: a reader's end and the peer's end that the test writes.
class Pipe {
public:
    Pipe() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    ~Pipe() {
        // A writer still sending to a reader that stopped reading fails now.
        ::shutdown(fds_[0], SHUT_RDWR);
        join();
        ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    int reader() const { return fds_[0]; }
    // Writes on a thread of its own, so that more than the socket buffer holds can be written while the
    // reader reads; with `thenClose` the peer goes away once all of it has been sent.
    void write(std::string data, bool thenClose = false) {
        join();
        writer_ = std::thread([this, data = std::move(data), thenClose] {
            std::size_t sent = 0;
            while (sent < data.size()) {
                ssize_t n = ::send(fds_[1], data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            if (thenClose) {
                ::close(fds_[1]);
                fds_[1] = -1;
            }
        });
    }
    void writeAndClose(std::string data) { write(std::move(data), true); }

private:
    void join() {
        if (writer_.joinable()) writer_.join();
    }
    int fds_[2] = {-1, -1};
    std::thread writer_;
};

const std::size_t kFirst = FrameReader::kInitialSize;

TEST(FrameReader, FramesJoinedOrSplitComeOutWhole) {
    Pipe pipe;
    FrameReader frames(pipe.reader());
    pipe.write(header(3) + "abc" + header(0) + header(5) + "he");
    std::string_view body;
    ASSERT_EQ(frames.next(body), FrameReader::Status::frame);
    EXPECT_EQ(body, "abc");
    ASSERT_EQ(frames.next(body), FrameReader::Status::frame);
    EXPECT_EQ(body, "");
    pipe.write("llo");
    ASSERT_EQ(frames.next(body), FrameReader::Status::frame);
    EXPECT_EQ(body, "hello");

    // Frames larger than the reader's first buffer and than the socket's buffer, back to back.
    std::string large(200 * KiB, 'x'), larger(3 * MiB, 'y');
    pipe.writeAndClose(header(large.size()) + large + header(larger.size()) + larger + header(1) + "z");
    ASSERT_EQ(frames.next(body), FrameReader::Status::frame);
    EXPECT_EQ(body, large);
    ASSERT_EQ(frames.next(body), FrameReader::Status::frame);
    EXPECT_EQ(body, larger);
    ASSERT_EQ(frames.next(body), FrameReader::Status::frame);
    EXPECT_EQ(body, "z");
    EXPECT_EQ(frames.next(body), FrameReader::Status::endOfStream);
}

TEST(FrameReader, AnEndInsideAFrameIsTruncatedAndALengthAboveTheLimitIsRefusedBeforeAnythingIsRead) {
    struct Case {
        const char* what;
        std::string bytes;
        FrameReader::Status status;
    };
    const Case cases[] = {
        {"the end inside a body", header(10) + "abc", FrameReader::Status::truncated},
        {"the end inside a header", "\x05\x00", FrameReader::Status::truncated},
        {"a length above the limit", header(kMaxFrameBodyLength + 1), FrameReader::Status::tooLong},
        {"the largest length", u32(0xFFFFFFFFu) + "abc", FrameReader::Status::tooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameBudget budget(MiB);
        Pipe pipe;
        FrameReader frames(pipe.reader(), budget);
        pipe.writeAndClose(c.bytes);
        std::string_view body;
        EXPECT_EQ(frames.next(body), c.status);
        EXPECT_EQ(budget.held(), 0u);
    }
}

// The attack: headers that announce the largest frame, followed by a few bytes, held open. Each reader
// keeps its first buffer; memory grows with what arrives, at most twice that.
TEST(FrameReader, MemoryFollowsTheBytesThatArrivedNotTheAnnouncedLength) {
    const std::size_t arrived[] = {5, 10 * KiB, 100 * KiB, MiB, 5 * MiB};
    for (std::size_t n : arrived) {
        SCOPED_TRACE(std::to_string(n) + " bytes of the largest frame");
        FrameBudget budget(FrameBudget::kProcessLimit);
        Pipe pipe;
        {
            FrameReader frames(pipe.reader(), budget);
            pipe.writeAndClose(header(kMaxFrameBodyLength) + std::string(n, 'b'));
            std::string_view body;
            ASSERT_EQ(frames.next(body), FrameReader::Status::truncated);
            EXPECT_LE(frames.capacity(), std::max(kFirst, 2 * (n + 4) + 4 * KiB));
            EXPECT_EQ(budget.held(), frames.capacity() - kFirst);
        }
        EXPECT_EQ(budget.held(), 0u) << "a reader gives back what it held when it goes";
    }
}

TEST(FrameReader, ABufferGrownForALargeFrameIsGivenBackOnceTheFrameIsGone) {
    FrameBudget budget(FrameBudget::kProcessLimit);
    Pipe pipe;
    FrameReader frames(pipe.reader(), budget);
    std::string large(2 * MiB, 'l');
    pipe.writeAndClose(header(large.size()) + large + header(3) + "end");
    std::string_view body;
    ASSERT_EQ(frames.next(body), FrameReader::Status::frame);
    EXPECT_EQ(body.size(), large.size());
    EXPECT_GT(budget.held(), 0u);
    ASSERT_EQ(frames.next(body), FrameReader::Status::frame);
    EXPECT_EQ(body, "end");
    // The body is valid until the next call, which gives the room back.
    ASSERT_EQ(frames.next(body), FrameReader::Status::endOfStream);
    EXPECT_EQ(frames.capacity(), kFirst);
    EXPECT_EQ(budget.held(), 0u);
}

// Unfinished frames of several readers share one budget: the reader whose growth would pass it is refused
// (its connection is then closed), the others go on, and what a reader gives back serves the next.
TEST(FrameReader, AReaderWhoseGrowthWouldPassTheBudgetIsRefusedAndTheOthersGoOn) {
    FrameBudget budget(MiB);
    std::string_view body;
    auto heldBy = [](const FrameReader& r) { return r.capacity() - kFirst; };

    Pipe first;
    auto holder = std::make_unique<FrameReader>(first.reader(), budget);
    first.writeAndClose(header(2 * MiB) + std::string(700 * KiB, 'a'));
    ASSERT_EQ(holder->next(body), FrameReader::Status::truncated);
    EXPECT_GT(budget.held(), MiB / 2);

    Pipe second;
    FrameReader refused(second.reader(), budget);
    second.write(header(600 * KiB) + std::string(300 * KiB, 'b'));
    EXPECT_EQ(refused.next(body), FrameReader::Status::overBudget);
    EXPECT_EQ(refused.announcedLength(), 600 * KiB);
    EXPECT_EQ(budget.held(), heldBy(*holder) + heldBy(refused)) << "a refused growth takes nothing";
    EXPECT_LE(budget.held(), MiB);

    // Small frames need nothing from the budget, however much the others hold.
    Pipe third;
    FrameReader small(third.reader(), budget);
    third.write(header(kFirst - 4) + std::string(kFirst - 4, 'c'));
    ASSERT_EQ(small.next(body), FrameReader::Status::frame);
    EXPECT_EQ(body.size(), kFirst - 4);

    holder.reset();
    EXPECT_EQ(budget.held(), heldBy(refused));
    Pipe fourth;
    FrameReader later(fourth.reader(), budget);
    fourth.write(header(600 * KiB) + std::string(600 * KiB, 'd'));
    ASSERT_EQ(later.next(body), FrameReader::Status::frame);
    EXPECT_EQ(body.size(), 600 * KiB);
}

TEST(FrameBudget, TakesUpToItsLimitAndNoMore) {
    FrameBudget budget(100);
    EXPECT_TRUE(budget.take(60));
    EXPECT_FALSE(budget.take(41));
    EXPECT_TRUE(budget.take(40));
    EXPECT_FALSE(budget.take(1));
    EXPECT_FALSE(budget.take(static_cast<std::size_t>(-1)));
    budget.giveBack(100);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_FALSE(budget.take(101));
}

}  // namespace
}  // namespace platform::xpc::detail
