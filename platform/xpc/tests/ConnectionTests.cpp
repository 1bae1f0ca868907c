// Connections and listeners within one process: round trips, the connect-back handshake, ordering,
// the handlers' meanings, the peer check and the socket files.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/testing/FullListener.h"
#include "platform/testing/Rendezvous.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/WaitUntil.h"
#include "platform/xpc/tests/TestServices.h"

namespace platform::xpc::testing {
namespace {

using platform::testing::FullListener;
using platform::testing::waitUntilAThreadIsConnecting;

// The mach service name most tests listen on; its socket file is socketPath(kService).
const std::string kService = "com.vx.test.echo";

// Socket file of a mach service: the installation's XPC folder plus the name. For example,
// "com.vx.test.echo" becomes "<xpcFolder>/com.vx.test.echo".
std::string socketPath(const std::string& name) { return installation::settings().xpcFolder + "/" + name; }

// Each test gets its own log capture, its own echo service and a delegate built around that
// service, so counts such as delegate->asked start at zero.
class XpcConnectionTest : public ::testing::Test {
protected:
    log::Capture logs;
    std::shared_ptr<RecordingEcho> service = std::make_shared<RecordingEcho>();
    std::shared_ptr<AcceptingDelegate> delegate = std::make_shared<AcceptingDelegate>(service);

    // Listens on `name` with the fixture's delegate, which is set before resume starts the
    // listener's thread. The caller holds the returned reference; dropping the last one stops the
    // listener and removes its socket file.
    std::shared_ptr<Listener> serve(const std::string& name = kService) {
        auto listener = Listener::machService(name);
        listener->setDelegate(delegate);
        listener->resume();
        return listener;
    }

    // Waits for a captured log line that begins with `start`; rfind at position 0 makes this a
    // prefix match.
    bool logged(const std::string& start) {
        return logs.waitFor([&](const log::Line& l) { return l.text.rfind(start, 0) == 0; });
    }
};

// One echo with non-ASCII text goes out and comes back unchanged. The service side runs on the
// accepted connection's queue, and each end reports the other's pid, uid and executable.
TEST_F(XpcConnectionTest, ACallWithATextRoundTripsOnBothQueues) {
    auto listener = serve();
    ASSERT_TRUE(listener->isValid());
    std::atomic<bool> servedOnQueue{false};
    // Runs inside the service's echo. It is true only if exactly one connection was accepted and
    // the call is running on that connection's queue.
    service->duringEcho = [&](const std::string&) {
        auto accepted = delegate->accepted();
        servedOnQueue = accepted.size() == 1 && accepted[0]->queue().isCurrent();
    };
    Client client(Connection::toMachService(kService));
    client.connection->resume();
    client.echo("grüße ✓");
    ASSERT_TRUE(client.waitFor("reply grüße ✓"));
    EXPECT_TRUE(servedOnQueue);

    // Both ends know the other by its credentials.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto peer = client.connection->peerCredentials();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->processId, ::getpid());
    EXPECT_EQ(peer->userId, ::getuid());
    EXPECT_EQ(peer->executablePath, self);
    auto accepted = delegate->accepted();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]->peerCredentials()->executablePath, self);
}

// The client passes its anonymous listener's endpoint. The service connects to it, calls it, and
// only then replies.
TEST_F(XpcConnectionTest, AnEndpointTravelsInACallAndTheServiceConnectsBackToIt) {
    auto listener = serve();
    ConnectBackListener back;
    ASSERT_TRUE(back.listener->isValid());
    ASSERT_TRUE(Endpoint::isWellFormedName(back.listener->endpoint().name()));
    back.listener->resume();  // a second resume is harmless

    Client client(Connection::toMachService(kService));
    client.connection->resume();
    client.proxy("connectBack").connectBack(back.listener->endpoint(), [trace = client.events] { trace->add("connected back"); });
    ASSERT_TRUE(client.waitFor("connected back"));
    // The service's call reached the client, on the queue of the connection it came by, before the service
    // answered.
    EXPECT_EQ(back.events->events->all(), std::vector<std::string>{"event service event"});
    // The anonymous listener asked its delegate once, for the connection the service made.
    EXPECT_EQ(back.delegate->asked, 1);
    // A mach-service listener has no endpoint to hand out: its endpoint equals a default Endpoint.
    EXPECT_EQ(listener->endpoint(), Endpoint());
}

// 300 calls sent back to back reach the service in the order they were sent, none overlapping
// another, and their replies come back in that same order.
TEST_F(XpcConnectionTest, CallsOnOneConnectionAreServedOneAtATimeInOrder) {
    auto listener = serve();
    Client client(Connection::toMachService(kService));
    client.connection->resume();
    constexpr int kCalls = 300;
    std::vector<std::string> expectedCalls, expectedReplies;
    for (int i = 0; i < kCalls; ++i) {
        client.echo(std::to_string(i));
        expectedCalls.push_back("echo " + std::to_string(i));
        expectedReplies.push_back("reply " + std::to_string(i));
    }
    // Waiting for the last reply is enough, because the full lists are compared afterwards.
    ASSERT_TRUE(client.waitFor("reply " + std::to_string(kCalls - 1)));
    EXPECT_EQ(service->calls->all(), expectedCalls);
    EXPECT_EQ(client.events->all(), expectedReplies);
    EXPECT_FALSE(service->overlapped);
}

// Each echo waits at the rendezvous for the other. "met" for both shows that the two connections'
// queues ran at the same time.
TEST_F(XpcConnectionTest, TwoConnectionsAreServedAtTheSameTime) {
    auto listener = serve();
    platform::testing::Rendezvous both(2);
    service->duringEcho = [&](const std::string& text) {
        // Generous: served one after the other, the first would wait this long alone and fail all the same.
        service->calls->add(both.arriveAndWait(20s) ? "met " + text : "alone " + text);
    };
    Client first(Connection::toMachService(kService)), second(Connection::toMachService(kService));
    first.connection->resume();
    second.connection->resume();
    first.echo("first");
    second.echo("second");
    ASSERT_TRUE(first.waitFor("reply first"));
    ASSERT_TRUE(second.waitFor("reply second"));
    EXPECT_EQ(service->calls->count("met first"), 1);
    EXPECT_EQ(service->calls->count("met second"), 1);
}

// The first call finds no socket and invalidates the connection: its error comes first, then the
// handler runs once. A later call fails with 4099 at once and does not run the handler again.
TEST_F(XpcConnectionTest, AnAbsentServiceInvalidatesTheConnectionOnce) {
    Client client(Connection::toMachService("com.vx.test.absent"));
    client.connection->resume();
    client.echo("first");
    ASSERT_TRUE(client.waitFor("invalidated"));
    client.echo("later");
    ASSERT_TRUE(client.waitFor("error 4099 (later)"));
    EXPECT_EQ(client.events->all(),
              (std::vector<std::string>{"error 4099 (first)", "invalidated", "error 4099 (later)"}));
    EXPECT_TRUE(logged("xpc: the connection to mach service \"com.vx.test.absent\" is invalid: cannot connect"));
}

// Names that are empty, "." or "..", or that hold a slash, a NUL byte or too many characters, are
// refused by the listener and invalidate the client. The NUL name needs the (pointer, length)
// constructor, which keeps the bytes after the NUL.
TEST_F(XpcConnectionTest, UnusableServiceNamesAreRefusedOnBothSides) {
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                    std::string("../escape"), std::string(120, 'n'), std::string("nul\0x", 5)}) {
        auto listener = Listener::machService(name);
        EXPECT_FALSE(listener->isValid()) << name;
        Client client(Connection::toMachService(name));
        client.connection->resume();
        client.echo("x");
        EXPECT_TRUE(client.waitFor("invalidated")) << name;
        EXPECT_TRUE(client.waitFor("error 4099 (x)")) << name;
    }
    EXPECT_TRUE(logged("xpc: cannot listen on mach service \"a/b\": not a usable service name"));
    EXPECT_FALSE(std::filesystem::exists(installation::settings().xpcFolder + "/escape"));
}

// A default Endpoint names no listener. The second endpoint's listener is a temporary, destroyed
// at the end of its statement, so its name no longer leads anywhere by the time the client
// resumes.
TEST_F(XpcConnectionTest, AnEndpointThatNamesNoListenerIsInvalid) {
    Client unnamed(Connection::toEndpoint(Endpoint()));
    Client gone(Connection::toEndpoint(Listener::anonymous()->endpoint()));
    for (Client* client : {&unnamed, &gone}) {
        client->connection->resume();
        client->echo("x");
        EXPECT_TRUE(client->waitFor("invalidated"));
        EXPECT_TRUE(client->waitFor("error 4099 (x)"));
    }
}

// A call is held when the client invalidates twice. The call fails with 4099 before the handler,
// the handler runs once, and later calls fail at once.
TEST_F(XpcConnectionTest, InvalidateRunsTheHandlerOnceFailsWaitingCallsAndTheAcceptedSideSeesIt) {
    auto listener = serve();
    Client client(Connection::toMachService(kService));
    client.connection->resume();
    client.hold("waiting");
    ASSERT_TRUE(service->calls->waitFor("hold waiting"));
    client.connection->invalidate();
    client.connection->invalidate();
    ASSERT_TRUE(client.waitFor("invalidated"));
    client.echo("after");
    ASSERT_TRUE(client.waitFor("error 4099 (after)"));
    EXPECT_EQ(client.events->all(),
              (std::vector<std::string>{"error 4099 (waiting)", "invalidated", "error 4099 (after)"}));
    // An accepted connection whose client goes away is invalidated, on its own queue.
    EXPECT_TRUE(delegate->events->waitFor("accepted invalidated"));
}

// Calls made before resume wait, and the service is not even asked to accept yet. A connection
// invalidated before any resume fails its queued call without sending it.
TEST_F(XpcConnectionTest, CallsMadeBeforeResumeWaitForItOrFailWithTheConnection) {
    auto listener = serve();
    Client client(Connection::toMachService(kService));
    client.echo("early");
    EXPECT_EQ(delegate->asked, 0);
    client.connection->resume();
    EXPECT_TRUE(client.waitFor("reply early"));

    Client never(Connection::toMachService(kService));
    never.echo("never sent");
    never.connection->invalidate();
    EXPECT_TRUE(never.waitFor("error 4099 (never sent)"));
    EXPECT_EQ(service->calls->count("echo never sent"), 0);
}

// Dropping the listener and closing the accepted connections makes the service go away. The held
// call fails as interrupted (4097) before the interruption handler runs, a call made meanwhile
// fails the same way, and once the service listens again the next call reconnects.
TEST_F(XpcConnectionTest, AServiceThatGoesAwayInterruptsAndTheNextCallConnectsAnew) {
    auto listener = serve();
    Client client(Connection::toMachService(kService));
    client.connection->resume();
    client.echo("one");
    ASSERT_TRUE(client.waitFor("reply one"));
    client.hold("waiting");
    ASSERT_TRUE(service->calls->waitFor("hold waiting"));

    listener.reset();
    // Closing the accepted connections ends the client's socket, which the client sees as the
    // service going away.
    for (auto& accepted : delegate->accepted()) accepted->invalidate();
    ASSERT_TRUE(client.waitFor("interrupted"));
    ASSERT_TRUE(client.waitFor("error 4097 (waiting)"));
    // The held call's error must come before the interruption handler's entry.
    EXPECT_LT(client.events->indexOf("error 4097 (waiting)"), client.events->indexOf("interrupted"));

    // While the service is away a call fails as interrupted; the connection stays usable.
    client.echo("while away");
    ASSERT_TRUE(client.waitFor("error 4097 (while away)"));
    listener = serve();
    client.echo("two");
    ASSERT_TRUE(client.waitFor("reply two"));
    EXPECT_EQ(client.count("interrupted"), 1);
    EXPECT_EQ(client.count("invalidated"), 0);
}

// The same loss invalidates an endpoint connection (4099) instead of interrupting it, and its held
// call fails with that code before the handler runs.
TEST_F(XpcConnectionTest, AnEndpointConnectionWhosePeerGoesIsInvalidated) {
    auto anonymous = Listener::anonymous();
    anonymous->setDelegate(delegate);
    anonymous->resume();
    Client client(Connection::toEndpoint(anonymous->endpoint()));
    client.connection->resume();
    client.echo("x");
    ASSERT_TRUE(client.waitFor("reply x"));
    client.hold("waiting");
    ASSERT_TRUE(service->calls->waitFor("hold waiting"));
    anonymous.reset();
    for (auto& accepted : delegate->accepted()) accepted->invalidate();
    ASSERT_TRUE(client.waitFor("invalidated"));
    EXPECT_EQ(client.events->all(),
              (std::vector<std::string>{"reply x", "error 4099 (waiting)", "invalidated"}));
}

// Each requirement misses in one way: another user, another folder, or a folder whose path is only
// a string prefix of the executable's folder, which must not count as being above it. On both
// kinds of listener the client is invalidated, never interrupted, and the delegate is never asked.
TEST_F(XpcConnectionTest, ListenersRefuseAPeerThatMissesTheRequirementBeforeAskingTheDelegate) {
    struct Case {
        const char* what;
        PeerRequirement requirement;
        const char* reason;
    };
    const Case cases[] = {
        {"another user", PeerRequirement(PeerUsers::listed({::getuid() + 1}), {VX_BINARY_DIR}),
         "its user is not allowed"},
        {"another folder", PeerRequirement(PeerUsers::anyUser(), {"/nonexistent/vx-apps"}),
         "its executable is not below an allowed folder"},
        {"a folder that only shares a prefix", PeerRequirement(PeerUsers::anyUser(), {std::string(VX_BINARY_DIR) + "/platform/xp"}),
         "its executable is not below an allowed folder"},
    };
    for (bool anonymous : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (anonymous ? " on an anonymous listener" : " on a mach service"));
            // Cleared for each case, so the checks below see only this case's refusal.
            logs.clear();
            auto listener = anonymous ? Listener::anonymous() : Listener::machService(kService);
            listener->setDelegate(delegate);
            listener->setPeerRequirement(c.requirement);
            listener->resume();
            Client client(anonymous ? Connection::toEndpoint(listener->endpoint()) : Connection::toMachService(kService));
            client.connection->resume();
            client.echo("x");
            EXPECT_TRUE(client.waitFor("invalidated"));
            EXPECT_TRUE(client.waitFor("error 4099 (x)"));
            EXPECT_EQ(client.count("interrupted"), 0);
            EXPECT_TRUE(logged("xpc: refused peer pid " + std::to_string(::getpid())));
            // The refusal line names the pid and then the uid; the reason follows the listener's
            // description and a colon.
            EXPECT_TRUE(logged("xpc: refused peer pid " + std::to_string(::getpid()) + " uid " +
                               std::to_string(::getuid())));
            bool reasonLogged = false;
            for (const std::string& line : logs.systemLines())
                reasonLogged |= line.find(listener->description() + ": " + c.reason) != std::string::npos;
            EXPECT_TRUE(reasonLogged);
        }
    }
    EXPECT_EQ(delegate->asked, 0);
    EXPECT_TRUE(service->calls->all().empty());
}

// Only the user check can fail here, since the folder "/" is above any executable.
TEST_F(XpcConnectionTest, AClientRefusesAServiceThatMissesTheRequirement) {
    auto listener = serve();
    Client client(Connection::toMachService(kService));
    client.connection->setPeerRequirement(PeerRequirement(PeerUsers::listed({::getuid() + 1}), {"/"}));
    client.connection->resume();
    client.echo("x");
    ASSERT_TRUE(client.waitFor("invalidated"));
    EXPECT_EQ(client.events->all(), (std::vector<std::string>{"error 4099 (x)", "invalidated"}));
    EXPECT_TRUE(logged("xpc: refused peer pid " + std::to_string(::getpid())));
    EXPECT_TRUE(service->calls->all().empty());
}

// Each case breaks the remote interface: an unknown selector, a wrong argument type or count, a
// missing or extra reply block, text or an endpoint name it refuses, or a message above
// kMaxMessageLength. None is sent, each reaches the error handler with 4099, and the connection
// still serves a well-formed call.
TEST_F(XpcConnectionTest, ACallThatDoesNotFitTheRemoteInterfaceIsNeitherSentNorLost) {
    auto listener = serve();
    Client client(Connection::toMachService(kService));
    client.connection->resume();
    auto trace = client.events;
    auto proxy = client.connection->remoteObjectProxyWithErrorHandler(
        [trace](const foundation::NSError& e) { trace->add("error " + std::to_string(e.code)); });
    auto ignore = [](Arguments) {};
    struct Case {
        std::string selector;
        Arguments arguments;
        bool reply;
    };
    const Case cases[] = {
        {"unknown:", {std::string("x")}, false},
        {"echo:reply:", {Endpoint("vx-xpc-x")}, true},
        {"echo:reply:", {std::string("a"), std::string("b")}, true},
        {"echo:reply:", {std::string("no reply block")}, false},
        {"note:", {std::string("with a reply block")}, true},
        {"note:", {std::string("\xff\xfe")}, false},
        {"connectBack:reply:", {Endpoint("not/a name")}, true},
        // The peer would close the connection on it.
        {"echo:reply:", {std::string(kMaxMessageLength, 'x')}, true},
    };
    // An empty ReplyHandler() makes the call carry no reply block.
    for (const Case& c : cases) proxy.call(c.selector, c.arguments, c.reply ? ReplyHandler(ignore) : ReplyHandler());
    // Waits for as many 4099 errors as there are cases, one for each rejected call.
    ASSERT_TRUE(client.waitFor("error 4099", static_cast<long>(std::size(cases))));
    EXPECT_TRUE(logged("xpc: a call of \"unknown:\" to mach service \"com.vx.test.echo\" was not sent: it is not in the remote interface"));
    // The log gives the computed length of the message and the limit for one message.
    EXPECT_TRUE(logged("xpc: a call of \"echo:reply:\" to mach service \"com.vx.test.echo\" was not sent: it takes " +
                       std::to_string(callMessageLength("echo:reply:", {std::string(kMaxMessageLength, 'x')})) +
                       " bytes, above the 16777216 bytes that one message may have"));
    client.echo("fits");
    ASSERT_TRUE(client.waitFor("reply fits"));
    // Only the well-formed call reached the service.
    EXPECT_EQ(service->calls->all(), std::vector<std::string>{"echo fits"});
}

// A held reply is sent from another thread, twice. The client gets it once, the second is logged
// and ignored, and the connection goes on.
TEST_F(XpcConnectionTest, AReplyMayComeLaterFromAnyThreadAndOnlyTheFirstCounts) {
    auto listener = serve();
    Client client(Connection::toMachService(kService));
    client.connection->resume();
    client.hold("later");
    ASSERT_TRUE(service->calls->waitFor("hold later"));
    // The reply callbacks the service kept for held calls: one call, one callback.
    auto held = service->takeHeld();
    ASSERT_EQ(held.size(), 1u);
    std::thread([&] {
        held[0]();
        held[0]();
    }).join();
    ASSERT_TRUE(client.waitFor("held reply later"));
    EXPECT_TRUE(logged("xpc: a second reply to \"hold:reply:\" was ignored"));
    client.echo("after");
    ASSERT_TRUE(client.waitFor("reply after"));
    EXPECT_EQ(client.count("held reply later"), 1);
}

// An exception from the exported object sends no reply for that call. It is logged, and the next
// call on the connection is served.
TEST_F(XpcConnectionTest, AnExportedObjectThatThrowsIsLoggedAndTheConnectionGoesOn) {
    auto listener = serve();
    service->duringEcho = [](const std::string& text) {
        if (text == "throw") throw std::runtime_error("boom");
    };
    Client client(Connection::toMachService(kService));
    client.connection->resume();
    client.echo("throw");
    client.echo("fine");
    ASSERT_TRUE(client.waitFor("reply fine"));
    EXPECT_TRUE(logged("xpc: the exported object of the connection to pid"));
    EXPECT_EQ(client.count("reply throw"), 0);
}

// The invalidation handler owns the only strong reference to its connection, through holder. It
// resets that reference and then calls on another connection. The weak pointer expiring shows the
// connection was destroyed from its own handler without hanging.
TEST_F(XpcConnectionTest, HandlersMayDropTheirConnectionAndUseAnother) {
    auto listener = serve();
    Client other(Connection::toMachService(kService));
    other.connection->resume();
    // A shared holder of the shared_ptr, so the handler can reset the one reference from inside.
    auto holder = std::make_shared<std::shared_ptr<Connection>>(Connection::toMachService("com.vx.test.absent"));
    std::weak_ptr<Connection> weak = *holder;
    (*holder)->setInvalidationHandler([holder, &other] {
        holder->reset();  // the last reference to the running connection
        other.echo("from a handler");
    });
    // Gives the connection the echo interface so the note call below is sent; the absent service
    // then invalidates the connection.
    EchoTable::useAsRemote(**holder);
    (*holder)->resume();
    EchoTable::send<&EchoProtocol::note>((*holder)->remoteObjectProxyWithErrorHandler([](const foundation::NSError&) {}),
                                         std::string("x"));
    ASSERT_TRUE(other.waitFor("reply from a handler"));
    EXPECT_TRUE(platform::testing::waitUntil([&] { return weak.expired(); }, 10s));
}

// While configuring a connection on the listener's own thread, the delegate resets the only
// reference to its listener. The listener stops without deadlock, the accepted connection still
// replies, and the socket file is gone.
TEST_F(XpcConnectionTest, AListenerDestroyedFromItsOwnDelegateStopsWithoutDeadlock) {
    auto listener = Listener::machService(kService);
    // raw stays usable only because kept holds the listener until the delegate resets it.
    auto* raw = listener.get();
    auto kept = std::make_shared<std::shared_ptr<Listener>>(listener);
    listener.reset();
    delegate->configure = [this, kept](const std::shared_ptr<Connection>& c) {
        EchoTable::exportOn(*c, service);
        kept->reset();
    };
    raw->setDelegate(delegate);
    raw->resume();
    Client client(Connection::toMachService(kService));
    client.connection->resume();
    client.echo("last");
    ASSERT_TRUE(client.waitFor("reply last"));
    EXPECT_FALSE(std::filesystem::exists(socketPath(kService)));
}

// The socket file is a socket with mode 0666, so any user may connect. A second listener on a live
// name is refused, a socket file nobody listens on is replaced, and a regular file in the way is
// kept.
TEST_F(XpcConnectionTest, AMachServiceSocketIsOpenToEveryUserAndOnlyAStaleOneIsReplaced) {
    auto first = serve();
    ASSERT_TRUE(first->isValid());
    struct stat st {};
    ASSERT_EQ(::stat(socketPath(kService).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // A second listener while the first listens is refused and leaves the first alone.
    auto second = Listener::machService(kService);
    EXPECT_FALSE(second->isValid());
    EXPECT_TRUE(logged("xpc: cannot listen on mach service \"com.vx.test.echo\": another process listens on it"));
    second.reset();
    Client client(Connection::toMachService(kService));
    client.connection->resume();
    client.echo("still served");
    ASSERT_TRUE(client.waitFor("reply still served"));

    // A socket file nobody listens on any more is replaced.
    const std::string stale = "com.vx.test.stale";
    {
        // Binds a socket file and closes it without listening. This leaves a file whose connects
        // are refused, like one left behind by a dead service.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most size minus one bytes keeps the last byte of the zeroed address as the
        // terminating NUL.
        std::strncpy(address.sun_path, socketPath(stale).c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto replacing = serve(stale);
    EXPECT_TRUE(replacing->isValid());
    Client staleClient(Connection::toMachService(stale));
    staleClient.connection->resume();
    staleClient.echo("x");
    ASSERT_TRUE(staleClient.waitFor("reply x"));

    // Anything else in the way stays.
    platform::testing::writeFile(socketPath("com.vx.test.file"), "data");
    EXPECT_FALSE(Listener::machService("com.vx.test.file")->isValid());
    EXPECT_EQ(platform::testing::readFile(socketPath("com.vx.test.file")), "data");

    // Dropping the only listener reference removes its socket file.
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(socketPath(kService)));
}

// A peer whose listener never accepts (its process hangs) holds up the one call that connects, for a
// bounded time, and nothing else: later calls on the connection queue behind it without waiting, the owner
// can still look at and invalidate the connection, and other connections go on.
TEST_F(XpcConnectionTest, AListenerThatNeverAcceptsHoldsUpOnlyTheCallThatConnects) {
    auto listener = serve();
    // Runs twice: once the stuck connect is refused when the listener closes, and once the
    // connection is invalidated while it still connects.
    for (bool invalidateMeanwhile : {false, true}) {
        SCOPED_TRACE(invalidateMeanwhile ? "invalidated while connecting" : "refused once connecting");
        FullListener stuck;
        Client client(Connection::toEndpoint(stuck.endpoint()));
        client.connection->resume();
        // The call that connects returns only once its connect has ended: refused below, or at its bound.
        std::atomic<bool> connectEnded{false};
        // The connecting call blocks its caller, so it runs on a thread of its own; connectEnded
        // marks its return.
        std::thread connecting([&] {
            client.echo("first");
            connectEnded = true;
        });
        ASSERT_TRUE(waitUntilAThreadIsConnecting());

        // All of this must finish while the connect still waits: a second call returns at once and
        // queues, peerCredentials answers, invalidate works, and another connection is served.
        auto meanwhile = std::async(std::launch::async, [&] {
            client.echo("second");
            client.connection->peerCredentials();
            if (invalidateMeanwhile) client.connection->invalidate();
            Client other(Connection::toMachService(kService));
            other.connection->resume();
            other.echo("elsewhere");
            bool replied = other.waitFor("reply elsewhere");
            // All of it came while the connect still waited, not once its bound had freed everything.
            return replied && !connectEnded;
        });
        // A bounded wait, so a hang fails the test. Closing the stuck listener then ends the
        // connect, which lets the join return.
        bool done = meanwhile.wait_for(30s) == std::future_status::ready;
        stuck.close();
        connecting.join();
        ASSERT_TRUE(done);
        EXPECT_TRUE(meanwhile.get()) << "a call held up behind the connect";

        // Every call fails with the connection, each once, and the handler runs once.
        const std::string invalid = std::to_string(kConnectionInvalid);
        ASSERT_TRUE(client.waitFor("invalidated"));
        ASSERT_TRUE(client.waitFor("error " + invalid + " (first)"));
        ASSERT_TRUE(client.waitFor("error " + invalid + " (second)"));
        // Exactly three events: each call's error once, and the handler once.
        EXPECT_EQ(client.events->all().size(), 3u);
        if (!invalidateMeanwhile) {
            // Refused: the call that connected fails first, then the one queued behind it.
            EXPECT_EQ(client.events->all(), (std::vector<std::string>{"error " + invalid + " (first)",
                                                                      "error " + invalid + " (second)",
                                                                      "invalidated"}));
        }
    }
}

// On a full backlog, connectTo with a 0 ms limit fails at once with EAGAIN, and with 200 ms it
// gives up with ETIMEDOUT. Once the listener is closed it fails with ECONNREFUSED.
TEST_F(XpcConnectionTest, AConnectWaitsForRoomInTheBacklogOnlyUpToItsLimit) {
    FullListener stuck;
    auto address = detail::abstractAddress(stuck.endpoint().name());
    ASSERT_TRUE(address);
    for (auto limit : {0ms, 200ms}) {
        SCOPED_TRACE(limit.count());
        // Cleared so that a value left over from an earlier call cannot pass the check.
        errno = 0;
        EXPECT_EQ(detail::connectTo(*address, limit), -1);
        EXPECT_EQ(errno, limit.count() == 0 ? EAGAIN : ETIMEDOUT);
    }
    stuck.close();
    EXPECT_EQ(detail::connectTo(*address, 200ms), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// The look at a socket file left in the way must not hang on a listener that never accepts.
TEST_F(XpcConnectionTest, AServiceNameHeldByAListenerThatNeverAcceptsIsRefusedAtOnce) {
    // A socket file held by a listener that never accepts. machService must answer within 5
    // seconds and refuse the name as taken.
    const std::string name = "com.vx.test.held";
    std::filesystem::create_directories(installation::settings().xpcFolder);
    FullListener holder(socketPath(name));
    auto making = std::async(std::launch::async, [&] { return Listener::machService(name); });
    bool answered = making.wait_for(5s) == std::future_status::ready;
    // Closed before get, so that even a machService that did hang returns and the test ends.
    holder.close();
    auto listener = making.get();
    EXPECT_TRUE(answered) << "the look at the socket file waited for the holder";
    EXPECT_FALSE(listener->isValid());
    EXPECT_TRUE(logged("xpc: cannot listen on mach service \"" + name + "\": another process listens on it"));
}

}  // namespace
}  // namespace platform::xpc::testing
