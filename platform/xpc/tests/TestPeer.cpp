// A peer in a process of its own, for the tests and the benchmark. It reports on standard output, one
// line per event, so that the test can wait for each.
//
//   serve <name>                 serves EchoProtocol on the mach service; "ready" once listening
//   call <name> <text>           echo:reply: on the mach service; "reply <text>" or "error <code>"
//   call-endpoint <name> <text>  the same on an anonymous listener's endpoint name
//   bare <socket path>           a plain socket that answers every length-prefixed message with a short
//                                one, to compare against; "ready" once listening
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "platform/xpc/Xpc.h"
#include "platform/xpc/tests/TestProtocols.h"

using namespace platform;
using namespace platform::xpc;
using namespace platform::xpc::testing;

namespace {

class Service;

// Accepts every connection offered to it and exports the one shared service on it, so the mach
// listener and the anonymous listener serve the same object.
class AcceptEcho final : public ListenerDelegate {
public:
    explicit AcceptEcho(std::shared_ptr<EchoProtocol> service) : service_(std::move(service)) {}
    // The connection is exported and given its invalidation handler before resume(), so it is
    // fully set up before it starts running.
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
        log::print("accepted pid " + std::to_string(connection->peerCredentials()->processId));
        EchoTable::exportOn(*connection, service_);
        connection->setInvalidationHandler([] { log::print("client gone"); });
        connection->resume();
        return true;
    }

private:
    std::shared_ptr<EchoProtocol> service_;
};

// One object serves every accepted connection; mutex_ guards the held replies, the connect-back
// connections and the lazily made anonymous listener.
class Service final : public EchoProtocol, public std::enable_shared_from_this<Service> {
public:
    void echo(std::string text, std::function<void(std::string)> reply) override { reply(std::move(text)); }
    void ping(std::string, std::function<void()> reply) override { reply(); }
    // The reply is stored and never called, so the caller keeps waiting until this process goes;
    // "held" is printed only after the reply is stored.
    void hold(std::string text, std::function<void()> reply) override {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(reply));
        log::print("held " + text);
    }
    // The connection is kept in backConnections_ so it outlives this call; the caller's reply is
    // sent only once triggerEvent's own reply comes back, and if that call fails only the error is
    // logged.
    void connectBack(Endpoint endpoint, std::function<void()> reply) override {
        auto connection = Connection::toEndpoint(endpoint);
        EventTable::useAsRemote(*connection);
        connection->setInvalidationHandler([] { log::print("connect-back invalidated"); });
        connection->resume();
        {
            std::lock_guard lock(mutex_);
            backConnections_.push_back(connection);
        }
        auto proxy = connection->remoteObjectProxyWithErrorHandler(
            [](const foundation::NSError& e) { log::print("connect-back error " + std::to_string(e.code)); });
        EventTable::send<&EventProtocol::triggerEvent>(proxy, "event from pid " + std::to_string(::getpid()),
                                                       [reply] { reply(); });
    }
    // The first call makes the listener; later calls return the endpoint of that same listener.
    // shared_from_this() needs the Service to be owned by a shared_ptr, as serve() makes it.
    void anonymousEndpoint(std::function<void(Endpoint)> reply) override {
        std::lock_guard lock(mutex_);
        if (!anonymous_) {
            delegate_ = std::make_shared<AcceptEcho>(shared_from_this());
            anonymous_ = Listener::anonymous();
            anonymous_->setDelegate(delegate_);
            anonymous_->resume();
        }
        reply(anonymous_->endpoint());
    }
    void note(std::string text) override { log::print("note " + text); }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> held_;
    std::vector<std::shared_ptr<Connection>> backConnections_;
    std::shared_ptr<ListenerDelegate> delegate_;
    std::shared_ptr<Listener> anonymous_;
};

// Never returns: dispatchMain() runs the queues for good, so service, delegate and listener stay
// alive as locals. It exits with status 1 if the name cannot be listened on.
[[noreturn]] void serve(const std::string& name) {
    auto service = std::make_shared<Service>();
    auto delegate = std::make_shared<AcceptEcho>(service);
    auto listener = Listener::machService(name);
    if (!listener->isValid()) {
        log::print("cannot listen");
        std::exit(1);
    }
    listener->setDelegate(delegate);
    listener->resume();
    // "ready" is printed only after resume(), so a test that waits for it finds the service
    // listening.
    log::print("ready");
    dispatch::dispatchMain();
}

// Whichever comes first, the reply or the error, sets result and wakes the wait. The process
// returns 0 in every case; the outcome is carried by the printed line.
int call(std::shared_ptr<Connection> connection, const std::string& text) {
    EchoTable::useAsRemote(*connection);
    connection->resume();
    dispatch::Semaphore done;
    std::string result;
    EchoProxy proxy(connection->remoteObjectProxyWithErrorHandler([&](const foundation::NSError& e) {
        result = "error " + std::to_string(e.code);
        done.signal();
    }));
    proxy.echo(text, [&](std::string answer) {
        result = "reply " + answer;
        done.signal();
    });
    if (!done.wait(std::chrono::seconds(10))) result = "no answer";
    log::print(result);
    connection->invalidate();
    return 0;
}

// Answers each length-prefixed message with a 17-byte one, as long as an XPC reply with no arguments.
[[noreturn]] void bare(const std::string& path) {
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed first and strncpy copies at most one byte less than sun_path, so a
    // path that is too long is cut short and still ends in a NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listening, 8) != 0) {
        log::print("cannot listen");
        std::exit(1);
    }
    log::print("ready");
    // Read the way the loop below reads a prefix, the first four bytes give 13 on a little-endian
    // host, and 4 + 13 = 17, so the answer is itself one whole length-prefixed message.
    const char answer[17] = {13};
    for (;;) {
        int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::vector<char> buffer(1 << 16);
        std::size_t filled = 0;
        for (;;) {
            ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
            std::size_t used = 0;
            // For example, with 10 bytes filled and a prefix of 4: 4 + 4 = 8 fits, so one answer
            // is sent and used becomes 8. The 2 bytes left are fewer than a prefix, so they move
            // to the front and filled becomes 2.
            while (filled - used >= 4) {
                std::uint32_t length;
                // The prefix is taken in host byte order.
                std::memcpy(&length, buffer.data() + used, 4);
                if (filled - used < 4 + length) break;
                used += 4 + length;
                // MSG_NOSIGNAL keeps a client that has gone from raising SIGPIPE in this process;
                // a short send stops answering this batch.
                if (::send(fd, answer, sizeof answer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof answer)) break;
            }
            std::memmove(buffer.data(), buffer.data() + used, filled - used);
            filled -= used;
        }
        ::close(fd);
    }
}

}  // namespace

// The mode is chosen by the first word and the number of arguments; serve and bare never return,
// and anything else prints the usage and returns 2.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "serve") serve(args[1]);
    if (args.size() == 3 && args[0] == "call") return call(Connection::toMachService(args[1]), args[2]);
    if (args.size() == 3 && args[0] == "call-endpoint") return call(Connection::toEndpoint(Endpoint(args[1])), args[2]);
    if (args.size() == 2 && args[0] == "bare") bare(args[1]);
    log::print("usage: serve NAME | call NAME TEXT | call-endpoint NAME TEXT | bare PATH");
    return 2;
}
