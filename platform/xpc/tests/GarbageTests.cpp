// Bytes that no well-behaved peer sends, written to real sockets: each closes that one connection with a
// log line, nothing of it reaches the exported object or a reply handler, and everything else goes on.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/xpc/WireFormat.h"
#include "platform/xpc/tests/TestServices.h"

namespace platform::xpc::testing {
namespace {

// The listener and the raw sockets both use this name: the listener is given it directly, and
// `socketPath` turns it into the file the raw connections reach, so each case in the first test
// depends on those two paths being the same.
const std::string kService = "com.vx.test.echo";

// Socket files live in the installation's xpc folder and are named after the service.
std::string socketPath(const std::string& name) { return installation::settings().xpcFolder + "/" + name; }

// Copies at most one byte less than `sun_path` holds, so the zero from `address{}` always ends the
// path; a longer path is cut short rather than overflowing.
sockaddr_un pathAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

std::string u32(std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// A frame around any body.
std::string frame(const std::string& body) { return u32(static_cast<std::uint32_t>(body.size())) + body; }

// One end of a socket that the test writes raw bytes to.
class RawSocket {
public:
    // Owns `fd` from here on and closes it when it goes. A -1 from a failed `socket` or `accept4`
    // is kept as it is, and nothing closes it.
    explicit RawSocket(int fd) : fd_(fd) {}
    // A failed connect marks the test failed but still returns the socket, so the case goes on and
    // its later reads fail.
    static RawSocket connectTo(const std::string& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = pathAddress(path);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "cannot connect";
        return RawSocket(fd);
    }
    // Declaring this move deletes the implicit copy, so each descriptor has one owner; the
    // moved-from object keeps -1 and closes nothing.
    RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~RawSocket() {
        if (fd_ >= 0) ::close(fd_);
    }

    // One send, with its result ignored. MSG_NOSIGNAL makes sending to a peer that has already
    // closed return an error instead of raising SIGPIPE, which would end the test process.
    void write(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Half-close: the server sees the end of the stream while this side can still read until the
    // server closes.
    void endWriting() { ::shutdown(fd_, SHUT_WR); }

    // Reads what arrives until the other side closes; nullopt when it stays open past the time-out.
    std::optional<std::string> readUntilClosed(std::chrono::milliseconds timeout = 10s) {
        std::string received;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Recomputed on every pass, so all the polls together wait no longer than `timeout`,
            // however many reads the data takes.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // Running out of time, or a poll error, gives nullopt. A hangup makes poll report the
            // socket, and the recv that follows returns 0.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // An orderly close (0) and an error such as a reset (-1) both count as closed, and
            // both return what had arrived.
            if (n <= 0) return received;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Reads exactly `size` bytes (or fewer when the peer closes first).
    std::string read(std::size_t size) {
        std::string received;
        while (received.size() < size) {
            char buffer[4096];
            // Asks for no more than is still missing, so bytes past `size` stay in the socket for
            // the next read.
            ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - received.size()), 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }

private:
    int fd_;
};

// Every test gets a fresh log capture, service and delegate. The delegate is built around the
// service, and the tests check the service's recorded calls and the delegate's `asked` count.
class GarbageTest : public ::testing::Test {
protected:
    log::Capture logs;
    std::shared_ptr<RecordingEcho> service = std::make_shared<RecordingEcho>();
    std::shared_ptr<AcceptingDelegate> delegate = std::make_shared<AcceptingDelegate>(service);

    // Matches a substring, so an expected reason may be only the start of a longer log line.
    bool loggedContaining(const std::string& text) {
        return logs.waitFor([&](const log::Line& l) { return l.text.find(text) != std::string::npos; });
    }
};

// One listener lives through every case. Each case opens its own raw connection, sends its bytes
// and expects that connection alone to be closed and logged; afterwards an ordinary client must
// still be served.
TEST_F(GarbageTest, AListenerClosesAClientThatSendsGarbageAndServesTheOthers) {
    auto listener = Listener::machService(kService);
    listener->setDelegate(delegate);
    listener->resume();

    // A fixed seed gives the same noise on every run, so a failing case can be repeated.
    std::mt19937 random(20261217);
    std::string noise(300, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    // The first byte is fixed and the 64 after it are random; the only expectation is that the
    // body is refused as malformed.
    std::string randomBody(1, '\2');
    for (int i = 0; i < 64; ++i) randomBody.push_back(static_cast<char>(random()));

    using detail::encodeCall;
    struct Case {
        const char* what;
        std::string bytes;
        bool endWriting;
        std::string reason;
    };
    // The half frame announces 100 bytes but sends 4 and then ends writing. An empty reason makes
    // the expected log text end at ": ", so any logged close of this pid's connection matches it.
    const Case cases[] = {
        {"random bytes", noise, false, ""},
        {"a random body", frame(randomBody), false, "a malformed message"},
        {"half a frame, then the end", u32(100) + "half", true, "the peer closed it inside a message"},
        {"a huge length", u32(0xFFFFFFFFu), false, "a message above the length limit"},
        {"an unknown selector", encodeCall(1, true, "launch:reply:", {std::string("x")}), false,
         "a call of an unknown selector \"launch:reply:\""},
        {"an endpoint for a text", encodeCall(1, true, "echo:reply:", {Endpoint("vx-xpc-1")}), false,
         "a call of \"echo:reply:\" with wrong arguments: argument 1 is endpoint where text is expected"},
        {"too few arguments", encodeCall(1, true, "echo:reply:", {}), false,
         "a call of \"echo:reply:\" with wrong arguments: 0 arguments where 1 are expected"},
        {"no reply wanted where one is", encodeCall(1, false, "echo:reply:", {std::string("x")}), false,
         "a call of \"echo:reply:\" without a reply"},
        {"a text that is not UTF-8", encodeCall(1, true, "echo:reply:", {std::string("\xC0\xAF")}), false,
         "a malformed message: a text that is not UTF-8"},
        {"a reply to a call never made", detail::encodeReply(99, {}), false, "a reply to an unknown call"},
        {"an acceptance from the client", detail::encodeAccepted(), false, "an acceptance out of turn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        RawSocket raw = RawSocket::connectTo(socketPath(kService));
        // Waits for the acceptance before writing, so the case's bytes always arrive after the
        // server has accepted the connection.
        ASSERT_EQ(raw.read(5), detail::encodeAccepted());
        raw.write(c.bytes);
        if (c.endWriting) raw.endWriting();
        // Passes only if the server closed the connection within the default ten seconds.
        EXPECT_TRUE(raw.readUntilClosed());
        // The raw socket belongs to this test process, so the server logs this process's pid as
        // the peer.
        EXPECT_TRUE(loggedContaining("xpc: closed the connection to pid " + std::to_string(::getpid()) +
                                     " on mach service \"" + kService + "\": " + c.reason));
    }
    // Not one of the cases reached the exported object.
    EXPECT_TRUE(service->calls->all().empty());

    Client client(Connection::toMachService(kService));
    client.connection->resume();
    client.echo("still served");
    EXPECT_TRUE(client.waitFor("reply still served"));
    EXPECT_EQ(service->calls->all(), std::vector<std::string>{"echo still served"});
    // The delegate is asked once for each raw connection and once for the client: 11 cases plus 1
    // gives 12.
    EXPECT_EQ(delegate->asked, static_cast<int>(std::size(cases)) + 1);
}

// A socket file that the test serves by hand, as a broken or hostile service would.
class FakeService {
public:
    // Bind fails on a path where a file already exists, so the destructor's unlink is what lets
    // the next case's `FakeService` bind the same name again.
    explicit FakeService(const std::string& name) : path_(socketPath(name)) {
        std::filesystem::create_directories(installation::settings().xpcFolder);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = pathAddress(path_);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
            ADD_FAILURE() << "cannot serve " << path_;
    }
    ~FakeService() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Waits up to ten seconds for the client under test to connect before accepting.
    RawSocket accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) ADD_FAILURE() << "no connection came";
        return RawSocket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    std::string path_;
    int fd_ = -1;
};

// For each case, a fresh fake service and client are made. The client sends an echo, the fake
// answers with crafted bytes, and the client must close, log the reason and report exactly the
// listed events.
TEST_F(GarbageTest, AClientClosesAServiceThatAnswersWithGarbage) {
    using detail::encodeAccepted;
    using detail::encodeReply;
    // Sending the acceptance first lets the other bytes be judged as replies and calls; the case
    // without it tests the refusal of a message before the acceptance.
    const std::string accepted = encodeAccepted();
    struct Case {
        const char* what;
        std::string bytes;
        std::string reason;
        // The events the client must report, in order.
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"a reply to a call never made", accepted + encodeReply(99, {}), "a reply to an unknown call",
         {"error 4097 (x)", "interrupted"}},
        {"a reply of the wrong kind", accepted + encodeReply(1, {Endpoint("vx-xpc-1")}),
         "a reply to \"echo:reply:\" with wrong arguments: argument 1 is endpoint where text is expected",
         {"error 4097 (x)", "interrupted"}},
        {"a call the client does not serve", accepted + detail::encodeCall(1, false, "note:", {std::string("x")}),
         "a call of an unknown selector \"note:\"", {"error 4097 (x)", "interrupted"}},
        {"a reply before the acceptance", encodeReply(1, {std::string("x")}), "a message before the acceptance",
         {"error 4099 (x)", "invalidated"}},
        {"a huge length", accepted + u32(0x7FFFFFFFu), "a message above the length limit",
         {"error 4097 (x)", "interrupted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        FakeService fake("com.vx.test.fake");
        Client client(Connection::toMachService("com.vx.test.fake"));
        client.connection->resume();
        // Call id 1 is expected to match this echo, so a reply with id 1 counts as its reply and
        // id 99 matches no call.
        client.echo("x");
        RawSocket raw = fake.accept();
        raw.write(c.bytes);
        EXPECT_TRUE(raw.readUntilClosed());
        EXPECT_TRUE(loggedContaining("xpc: closed the connection to mach service \"com.vx.test.fake\": " + c.reason));
        // Waits for the last expected event, then compares the whole list, so an extra or
        // reordered event fails.
        ASSERT_TRUE(client.waitFor(c.events.back()));
        EXPECT_EQ(client.events->all(), c.events);
    }
}

}  // namespace
}  // namespace platform::xpc::testing
