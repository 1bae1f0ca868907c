// Bytes that no client sends, written to the daemon's own socket, and a peer that the installation does not
// allow: the daemon keeps running and serving everyone else.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "draskel/Tests/halvek-tests/HalvekTest.h"
#include "platform/installation/InstallationSettings.h"

namespace halvek::testing {
namespace {

std::string u32(std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// A raw connection to the daemon's socket file.
class RawSocket {
public:
    RawSocket() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = platform::installation::settings().xpcFolder + "/" + kMachService;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    void write(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Whether the daemon closes the connection (after whatever it sends) within the time-out.
    bool closedByPeer(std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Frames with a fitting length and random bodies.
std::string randomFrames() {
    std::mt19937 random(20261217);
    std::string bytes;
    for (int frame = 0; frame < 8; ++frame) {
        std::string body(1 + random() % 200, '\0');
        for (char& c : body) c = static_cast<char>(random());
        bytes += u32(static_cast<std::uint32_t>(body.size())) + body;
    }
    return bytes;
}

struct BadInput {
    const char* name;
    std::string bytes;
    bool closedByDaemon;  // a half frame leaves the daemon waiting for the rest
};

class DaemonInputTest : public HalvekTest {
protected:
    // A new client gets through the whole handshake and a command's events.
    void expectServed(const std::string& when) {
        SCOPED_TRACE(when);
        auto client = connectedClient();
        ASSERT_TRUE(client->execute(activateCommand()));
        EXPECT_TRUE(client->exported->waitForEvent(stateEvent(false, true), 2));
    }
};

TEST_F(DaemonInputTest, BadBytesOnItsSocketNeitherEndNorStallTheDaemon) {
    auto daemon = start();
    auto earlier = connectedClient();
    const BadInput inputs[] = {
        {"random frames", randomFrames(), true},
        {"a huge length", u32(0xFFFFFFFFu) + "\x02", true},
        {"a length over the limit", u32(16 * 1024 * 1024 + 1) + std::string(64, '\x02'), true},
        {"half a frame", u32(100) + "\x02\x01\x00\x00", false},
        {"an acceptance from the client", u32(1) + "\x01", true},
    };
    for (const BadInput& input : inputs) {
        SCOPED_TRACE(input.name);
        RawSocket raw;
        ASSERT_TRUE(raw.connected());
        raw.write(input.bytes);
        if (input.closedByDaemon) {
            EXPECT_TRUE(raw.closedByPeer());
        }
        // Served while the bad connection may still be open.
        expectServed(input.name);
        EXPECT_TRUE(daemon->running());
    }
    // Each closed connection says why in the daemon's log.
    auto closedLines = [](const std::vector<LogLine>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const LogLine& l) {
            return l.text.rfind("xpc: closed the connection to pid ", 0) == 0;
        });
    };
    EXPECT_TRUE(daemon->waitUntil([&](const std::vector<LogLine>& lines) { return closedLines(lines) >= 4; }));
    EXPECT_EQ(closedLines(daemon->lines()), 4);
    // A client connected before all of it is still served.
    ASSERT_TRUE(earlier->execute(activateCommand()));
    EXPECT_TRUE(earlier->exported->waitForEvent(stateEvent(false, true), 2 * 6));
    EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonInputTest, APeerThatTheInstallationDoesNotAllowIsRefused) {
    // Only the daemon's root may hold its peers: the test program runs from the build folder.
    auto daemon = start({"VX_PEER_EXECUTABLE_FOLDERS=" + root + "/Applications"});
    TestClient client(kMachService);
    client.connect();
    ASSERT_TRUE(client.outcomes.trace->waitFor("withError Daemon not available"));
    EXPECT_TRUE(daemon->waitForLineStarting("xpc: refused peer pid " + std::to_string(::getpid())));
    EXPECT_EQ(client.outcomes.trace->count("withService"), 0);
    EXPECT_EQ(countOf(daemon->texts(), "New connection to daemon!"), 0);
    EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace halvek::testing
