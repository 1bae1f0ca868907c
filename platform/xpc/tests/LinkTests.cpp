// Writing frames on a link: a peer that reads everything gets every byte, and a peer that reads too slowly
// (or not at all) holds a writer no longer than the link's write time-out for the whole frame.
#include "platform/xpc/Link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace platform::xpc::detail {
namespace {

using namespace std::chrono_literals;

// A connected pair: the link owns one end, the test reads the other.
struct SocketPair {
    int writer = -1;
    int peer = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        writer = fds[0];
        peer = fds[1];
    }
    ~SocketPair() { ::close(peer); }
};

TEST(LinkWrite, AFrameFarLargerThanTheSocketBufferReachesAPeerThatReads) {
    SocketPair sockets;
    Link link(sockets.writer);
    const std::string frame(16 * 1024 * 1024, 'f');
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        while (received.size() < frame.size()) {
            ssize_t n = ::read(sockets.peer, buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    EXPECT_TRUE(link.write(frame));
    reader.join();
    EXPECT_EQ(received.size(), frame.size());
}

// Each send of a slow peer's connection makes some progress, so a limit per send would never end the write.
TEST(LinkWrite, APeerThatReadsTooSlowlyHoldsTheWriterNoLongerThanTheTimeOutForTheWholeFrame) {
    struct Case {
        const char* what;
        std::size_t bytesPerRead;  // every 10 ms; 0 reads nothing
    };
    for (const Case& c : {Case{"reads nothing", 0}, Case{"reads a little at a time", 16 * 1024}}) {
        SCOPED_TRACE(c.what);
        SocketPair sockets;
        {
            Link link(sockets.writer, 300ms);
            // At the slow peer's pace this frame takes some forty seconds.
            const std::string frame(64 * 1024 * 1024, 'f');
            std::atomic<bool> writerDone{false};
            std::atomic<bool> readerGaveUp{false};
            std::thread reader([&] {
                // Far beyond the time-out, and still too short to take the whole frame at this pace: the writer
                // must be gone long before this.
                auto giveUp = std::chrono::steady_clock::now() + 20s;
                std::vector<char> buffer(c.bytesPerRead + 1);
                while (!writerDone && std::chrono::steady_clock::now() < giveUp) {
                    std::this_thread::sleep_for(10ms);  // the pace of a slow peer is what is under test
                    if (c.bytesPerRead > 0) ::recv(sockets.peer, buffer.data(), c.bytesPerRead, MSG_DONTWAIT);
                }
                readerGaveUp = !writerDone;
                // A writer still waiting fails now rather than at the next time-out.
                ::shutdown(sockets.peer, SHUT_RDWR);
            });
            EXPECT_FALSE(link.write(frame));
            writerDone = true;
            reader.join();
            EXPECT_FALSE(readerGaveUp) << "the write went on while the peer kept reading";
        }
    }
}

}  // namespace
}  // namespace platform::xpc::detail
