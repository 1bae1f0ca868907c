// Peers in processes of their own (the test peer program): a service killed with SIGKILL, a service
// restarted, and the peer check between processes, also for a program run from a folder that the
// requirement does not allow.
#include <unistd.h>

#include <filesystem>

#include "platform/log/Log.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/ProgramProcess.h"
#include "platform/xpc/tests/TestServices.h"

namespace platform::xpc::testing {
namespace {

using platform::testing::ProgramProcess;
using platform::testing::reportingProgram;

// Path of the peer program, from a build definition. The tests run it as a service or as a client,
// and copy it elsewhere to get a program that the requirement refuses.
const std::string kPeer = VX_XPC_TEST_PEER;
const std::string kService = "com.vx.test.child";

class ChildPeerTest : public ::testing::Test {
protected:
    log::Capture logs;

    // Waits for a captured line that starts with `start`. Because rfind(start, 0) only looks at
    // position 0, this is a prefix test: "xpc: refused peer pid 42" matches "xpc: refused peer pid
    // 42 uid ...".
    bool logged(const std::string& start) {
        return logs.waitFor([&](const log::Line& l) { return l.text.rfind(start, 0) == 0; });
    }
    // The same prefix test over lines already read, without waiting. An empty list gives false.
    static bool hasLineStarting(const std::vector<std::string>& lines, const std::string& start) {
        for (const std::string& l : lines)
            if (l.rfind(start, 0) == 0) return true;
        return false;
    }
};

// One service process serves a mach connection, an endpoint connection and a connect-back. It is
// then killed while calls are held: only the mach connection is interrupted, the other two are
// invalidated, and a restarted process serves the same mach connection again.
TEST_F(ChildPeerTest, AKilledServiceInterruptsItsMachConnectionInvalidatesTheRestAndARestartServes) {
    auto child = std::make_unique<ProgramProcess>(reportingProgram(kPeer, {"serve", kService}));
    ASSERT_TRUE(child->waitForOutputLine("ready"));

    Client mach(Connection::toMachService(kService));
    mach.connection->resume();
    mach.echo("before");
    ASSERT_TRUE(mach.waitFor("reply before"));
    // The peer's process id is the child's, so this connection reached that process and not some
    // other listener on the name.
    EXPECT_EQ(mach.connection->peerCredentials()->processId, child->pid());

    // A connection to an anonymous listener of the service, its endpoint received in a reply.
    auto endpoint = std::make_shared<Endpoint>();
    // The reply block runs later, on the connection's queue. It therefore writes into a shared
    // Endpoint that outlives this statement, and adds the trace entry the test waits for before it
    // uses the endpoint.
    mach.proxy("endpoint").anonymousEndpoint([endpoint, trace = mach.events](Endpoint e) {
        *endpoint = std::move(e);
        trace->add("endpoint");
    });
    ASSERT_TRUE(mach.waitFor("endpoint"));
    Client viaEndpoint(Connection::toEndpoint(*endpoint));
    viaEndpoint.connection->resume();
    viaEndpoint.echo("via endpoint");
    ASSERT_TRUE(viaEndpoint.waitFor("reply via endpoint"));

    // The connect-back: the service connects to our anonymous listener and calls us there.
    ConnectBackListener back;
    // The endpoint of our own anonymous listener travels as a call argument; the reply comes once
    // the service has called us back.
    mach.proxy("connectBack").connectBack(back.listener->endpoint(), [trace = mach.events] { trace->add("connected back"); });
    ASSERT_TRUE(mach.waitFor("connected back"));
    // The event carries the child's pid, which shows the call back came from the service process.
    EXPECT_EQ(back.events->events->all(), std::vector<std::string>{"event event from pid " + std::to_string(child->pid())});

    // The child prints a held line as each call arrives. Waiting for both lines makes sure two
    // calls are outstanding at the kill, so each must end in an error rather than a reply.
    mach.hold("mach waiting");
    viaEndpoint.hold("endpoint waiting");
    ASSERT_TRUE(child->waitForOutputLine("held mach waiting"));
    ASSERT_TRUE(child->waitForOutputLine("held endpoint waiting"));
    child->kill();

    // The mach connection is interrupted (4097), and its waiting call fails with that same code.
    // The endpoint connection, whose anonymous listener died with the process, is invalidated
    // (4099).
    ASSERT_TRUE(mach.waitFor("interrupted"));
    EXPECT_TRUE(mach.waitFor("error 4097 (mach waiting)"));
    ASSERT_TRUE(viaEndpoint.waitFor("invalidated"));
    EXPECT_EQ(viaEndpoint.events->all(),
              (std::vector<std::string>{"reply via endpoint", "error 4099 (endpoint waiting)", "invalidated"}));
    // The connection the dead service had made to us is invalidated too.
    EXPECT_TRUE(back.delegate->events->waitFor("accepted invalidated"));

    // A new process on the same name. The existing mach connection is neither recreated nor
    // resumed again.
    child = std::make_unique<ProgramProcess>(reportingProgram(kPeer, {"serve", kService}));
    ASSERT_TRUE(child->waitForOutputLine("ready"));
    mach.echo("after the restart");
    ASSERT_TRUE(mach.waitFor("reply after the restart"));
    EXPECT_EQ(mach.connection->peerCredentials()->processId, child->pid());
    // One interruption in all and no invalidation: the connection stayed usable throughout.
    EXPECT_EQ(mach.count("interrupted"), 1);
    EXPECT_EQ(mach.count("invalidated"), 0);
}

// The child takes its peer requirement as an environment entry. One case allows only another uid;
// the other allows only a folder that cannot hold the client. Either way the client's call fails
// as invalid, with no interruption.
TEST_F(ChildPeerTest, AServiceProcessRefusesAClientThatMissesItsRequirement) {
    const std::string cases[] = {
        "VX_PEER_USER_IDS=" + std::to_string(::getuid() + 1),
        "VX_PEER_EXECUTABLE_FOLDERS=/nonexistent/vx-apps",
    };
    for (const std::string& requirement : cases) {
        SCOPED_TRACE(requirement);
        ProgramProcess child(reportingProgram(kPeer, {"serve", kService}, {requirement}));
        ASSERT_TRUE(child.waitForOutputLine("ready"));
        Client client(Connection::toMachService(kService));
        client.connection->resume();
        client.echo("x");
        ASSERT_TRUE(client.waitFor("invalidated"));
        EXPECT_EQ(client.events->all(), (std::vector<std::string>{"error 4099 (x)", "invalidated"}));
        child.kill();
        // Its delegate was never asked.
        EXPECT_FALSE(hasLineStarting(child.readOutputToEnd(), "accepted"));
    }
}

// A byte-for-byte copy of the peer program in a temporary folder, so it differs from the allowed
// program only by its path. Both kinds of listener in this process refuse it before their shared
// delegate is asked, and they serve the original.
TEST_F(ChildPeerTest, BothKindsOfListenerRefuseAClientProgramFromOutsideTheAllowedFolders) {
    platform::testing::TemporaryFolder elsewhere("vx-foreign");
    const std::string foreign = elsewhere / "peer";
    std::filesystem::copy_file(kPeer, foreign);

    auto service = std::make_shared<RecordingEcho>();
    auto delegate = std::make_shared<AcceptingDelegate>(service);
    auto mach = Listener::machService(kService);
    auto anonymous = Listener::anonymous();
    for (auto& listener : {mach, anonymous}) {
        listener->setDelegate(delegate);
        listener->resume();
    }
    // Arguments for the peer program: how to reach the listener, what it is named, and the text to
    // echo.
    const std::vector<std::string> calls[] = {
        {"call", kService, "from the mach client"},
        {"call-endpoint", anonymous->endpoint().name(), "from the endpoint client"},
    };
    for (const auto& arguments : calls) {
        SCOPED_TRACE(arguments[0]);
        ProgramProcess refused(reportingProgram(foreign, arguments));
        EXPECT_EQ(refused.readOutputToEnd(), std::vector<std::string>{"error 4099"});
        EXPECT_TRUE(logged("xpc: refused peer pid " + std::to_string(refused.pid())));
    }
    EXPECT_EQ(delegate->asked, 0);
    EXPECT_TRUE(service->calls->all().empty());

    // The same program from the allowed folder is served.
    for (const auto& arguments : calls) {
        ProgramProcess allowed(reportingProgram(kPeer, arguments));
        EXPECT_EQ(allowed.readOutputToEnd(), std::vector<std::string>{"reply " + arguments[2]});
    }
    // Two: one accepted connection per kind of listener, both from the allowed runs.
    EXPECT_EQ(delegate->asked, 2);
}

// The other direction: the service runs from the foreign copy, and the client in this process
// refuses it.
TEST_F(ChildPeerTest, AClientRefusesAServiceProgramFromOutsideTheAllowedFolders) {
    platform::testing::TemporaryFolder elsewhere("vx-foreign");
    const std::string foreign = elsewhere / "peer";
    std::filesystem::copy_file(kPeer, foreign);
    ProgramProcess service(reportingProgram(foreign, {"serve", kService}));
    ASSERT_TRUE(service.waitForOutputLine("ready"));
    Client client(Connection::toMachService(kService));
    client.connection->resume();
    client.echo("x");
    ASSERT_TRUE(client.waitFor("invalidated"));
    EXPECT_EQ(client.events->all(), (std::vector<std::string>{"error 4099 (x)", "invalidated"}));
    // The full refusal line gives the pid, the uid, the executable path and the connection's
    // description, then the reason.
    EXPECT_TRUE(logged("xpc: refused peer pid " + std::to_string(service.pid()) + " uid " +
                       std::to_string(::getuid()) + " executable \"" + foreign + "\" on mach service \"" + kService +
                       "\": its executable is not below an allowed folder"));
}

}  // namespace
}  // namespace platform::xpc::testing
