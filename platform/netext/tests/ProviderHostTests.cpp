// The provider host in a real extension process (TestExtensionMain.cpp), started from a bundle with an
// Info.plist in a temporary system root and driven through its flow socket and, as root in the test
// process's own network namespace, with real connections through the kernel flow source.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "platform/bundle/PropertyList.h"
#include "platform/netext/FilterPreferences.h"
#include "platform/netext/FlowSourceClient.h"
#include "platform/task/ChildProcess.h"
#include "platform/testing/ConnectionsAsUser.h"
#include "platform/testing/LoopbackNetwork.h"
#include "platform/testing/NetworkNamespace.h"
#include "platform/testing/Packets.h"
#include "platform/testing/ProcessUsage.h"
#include "platform/testing/ProgramProcess.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/WaitUntil.h"

namespace platform::netext {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bundle::PropertyList;

std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

const fs::path& testBinaryFolder() {
    static const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
    return folder;
}

// The extension process (platform/testing/ProgramProcess.h) with only the given installation settings.
class ExtensionProcess : public testing::ProgramProcess {
public:
    ExtensionProcess(const fs::path& executable, const std::vector<std::string>& settings)
        : ProgramProcess([&] {
              Options options;
              options.executable = executable.string();
              options.environment = settings;
              options.withoutInheritedSettings = true;
              return options;
          }()) {}

    // The text of every log line so far, without NSLog's prefix.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const Line& l : lines()) out.push_back(l.text);
        return out;
    }

    bool waitForLine(std::string_view part, std::chrono::milliseconds timeout = 10s) const {
        return waitFor([&](const Line& l) { return l.text.find(part) != std::string::npos; }, 1, timeout);
    }

    // The test provider's lines, without the thread ids, in order.
    std::vector<std::string> providerCalls() const { return providerCallsIn(lines()); }

    // Waits until the provider has logged this call (as providerCalls() gives it).
    bool waitForProviderCall(const std::string& call, std::chrono::milliseconds timeout = 10s) const {
        return waitUntil(
            [&](const std::vector<Line>& lines) {
                auto calls = providerCallsIn(lines);
                return std::find(calls.begin(), calls.end(), call) != calls.end();
            },
            timeout);
    }

private:
    static std::vector<std::string> providerCallsIn(const std::vector<Line>& lines) {
        std::vector<std::string> calls;
        for (const Line& line : lines) {
            std::string l = line.text;
            if (!l.starts_with("test provider: ")) continue;
            size_t thread = l.find(" thread=");
            if (thread != std::string::npos) l.erase(thread, l.find_first_not_of("0123456789", thread + 8) - thread);
            calls.push_back(l.substr(15));
        }
        return calls;
    }
};

class ProviderHostProcess : public ::testing::Test {
protected:
    // Lays out the extension bundle with the given provider class entry (none: no NetworkExtension key).
    void makeBundle(std::optional<std::string> providerClass, bool refuseApply = false) {
        fs::create_directories(bundle() / "Contents/MacOS");
        fs::copy_file(VX_TEST_EXTENSION, executable(), fs::copy_options::skip_existing);
        PropertyList::Dictionary info{{"CFBundleIdentifier", "vx.test.provider"},
                                      {"CFBundleExecutable", "test-extension"}};
        if (providerClass)
            info.emplace_back("NetworkExtension",
                              PropertyList::Dictionary{{"NEProviderClasses",
                                                        PropertyList::Dictionary{{kFilterDataProviderTypeForTest,
                                                                                  *providerClass}}}});
        if (refuseApply) info.emplace_back("VXTestRefuseApply", true);
        testing::writeFile(bundle() / "Contents/Info.plist", PropertyList(info).toXml());
    }

    // Starts the extension; by default it accepts peers from this test's own folder.
    std::unique_ptr<ExtensionProcess> start(std::vector<std::string> settings = {}) {
        settings.push_back("VX_SYSTEM_ROOT=" + root().string());
        bool folders = false;
        for (const auto& s : settings) folders |= s.starts_with("VX_PEER_EXECUTABLE_FOLDERS=");
        if (!folders) settings.push_back("VX_PEER_EXECUTABLE_FOLDERS=" + testBinaryFolder().string());
        return std::make_unique<ExtensionProcess>(executable(), settings);
    }

    std::unique_ptr<ExtensionProcess> startServing(std::vector<std::string> settings = {}) {
        makeBundle("TestFilterProvider");
        auto process = start(std::move(settings));
        EXPECT_TRUE(process->waitForLine("Flow source: listening on " + socket()));
        return process;
    }

    FlowSourceClient connect() {
        std::string error;
        auto client = FlowSourceClient::connect(socket(), &error);
        if (!client) throw std::runtime_error("cannot connect: " + error);
        return std::move(*client);
    }

    static constexpr const char* kFilterDataProviderTypeForTest = "com.apple.networkextension.filter-data";

    fs::path root() const { return root_; }
    fs::path bundle() const { return root() / "Library/SystemExtensions/vx.test.provider.systemextension"; }
    fs::path executable() const { return bundle() / "Contents/MacOS/test-extension"; }
    std::string socket() const { return (root() / "var/run/vx-xpc/flows").string(); }

    testing::TemporaryFolder folder_{"vx-netext"};
    fs::path root_ = folder_.path() + "/root";
};

FlowMessage socketFlow(std::optional<std::string> url, std::optional<std::string> host, std::string bytes) {
    return FlowMessage{true, std::move(url), std::move(host), std::move(bytes)};
}

TEST_F(ProviderHostProcess, JudgesEachFlowInOrderOneCallAtATime) {
    auto process = startServing();
    auto client = connect();
    struct Case {
        FlowMessage flow;
        std::string verdict;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {socketFlow("https://news.example/a", std::nullopt, "GET /a HTTP/1.1\r\n"), "allow",
         {"handleNewFlow kind=socket url=https://news.example/a host=none",
          "handleOutboundData offset=0 bytes=[GET /a H]"}},
        {socketFlow(std::nullopt, "shop.example.org", "DROP this flow"), "drop",
         {"handleNewFlow kind=socket url=none host=shop.example.org", "handleOutboundData offset=0 bytes=[DROP thi]"}},
        // Not filtering outbound data: allowed without a data call.
        {socketFlow(std::nullopt, "nopeek.example", "DROP"), "allow",
         {"handleNewFlow kind=socket url=none host=nopeek.example"}},
        {FlowMessage{false, "http://plain.example/", std::nullopt, "DROP"}, "drop",
         {"handleNewFlow kind=plain url=http://plain.example/ host=none", "handleOutboundData offset=0 bytes=[DROP]"}},
        {socketFlow(std::nullopt, std::nullopt, ""), "allow",
         {"handleNewFlow kind=socket url=none host=none", "handleOutboundData offset=0 bytes=[]"}},
    };
    std::vector<std::string> expected{"startFilter"};
    for (const Case& c : cases) {
        EXPECT_EQ(client.send(c.flow), c.verdict) << c.calls.front();
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    }
    ASSERT_TRUE(process->waitForLine("bytes=[]"));
    EXPECT_EQ(process->providerCalls(), expected);

    // Flows of several connections at once, pipelined, reach the provider one call at a time.
    std::vector<FlowMessage> flows;
    std::vector<std::string> verdicts;
    for (int i = 0; i < 300; ++i) {
        flows.push_back(socketFlow(std::nullopt, "many.example", (i % 3 ? "x " : "DROP ") + std::to_string(i)));
        verdicts.push_back(i % 3 ? "allow" : "drop");
    }
    std::vector<std::future<FlowSourceClient::Verdicts>> senders;
    for (int i = 0; i < 4; ++i)
        senders.push_back(std::async(std::launch::async, [&] { return connect().askPipelined(flows); }));
    for (auto& sender : senders) {
        FlowSourceClient::Verdicts got = sender.get();
        EXPECT_EQ(got.why, std::nullopt);
        EXPECT_EQ(got.answers, verdicts);
    }
    EXPECT_EQ(client.send(socketFlow(std::nullopt, "a.example", "last")), "allow");
    ASSERT_TRUE(process->waitForLine("bytes=[last]"));
    EXPECT_FALSE(process->waitForLine("test provider: calls overlap", 0ms));
}

// Requests with ids and without, sent together, are answered in the order sent, each naming its flow when it
// carried an id; a pipelining client matches them by id on the same connection.
TEST_F(ProviderHostProcess, PipelinedFlowsAreAnsweredInOrderWithTheirIdsBesideSingleOnes) {
    auto process = startServing();
    auto client = connect();
    auto withId = [](FlowMessage flow, std::uint64_t id) {
        flow.requestId = id;
        return flow;
    };
    struct Case {
        FlowMessage flow;
        FlowSourceAnswer answer;
        std::string call;  // the provider's data call
    };
    const Case cases[] = {
        {withId(socketFlow(std::nullopt, "a.example", "DROP a"), 7), {"drop", 7}, "bytes=[DROP a]"},
        {socketFlow(std::nullopt, "b.example", "b"), {"allow"}, "bytes=[b]"},
        {withId(FlowMessage{false, "http://c.example/", std::nullopt, "DROP c"}, 0xFFFFFFFF00000003u),
         {"drop", 0xFFFFFFFF00000003u}, "bytes=[DROP c]"},
        {socketFlow(std::nullopt, "d.example", "DROP d"), {"drop"}, "bytes=[DROP d]"},
        {withId(socketFlow(std::nullopt, "e.example", "e"), 7), {"allow", 7}, "bytes=[e]"},
    };
    std::string requests;
    for (const Case& c : cases) requests += frame(encodeRequest(c.flow));
    ASSERT_TRUE(client.sendBytes(requests));
    std::vector<std::string> dataCalls;
    for (const Case& c : cases) {
        auto body = client.readAnswer();
        ASSERT_TRUE(body) << c.call;
        auto answer = decodeAnswer(*body);
        ASSERT_TRUE(std::holds_alternative<FlowSourceAnswer>(answer)) << std::get<std::string>(answer);
        EXPECT_EQ(std::get<FlowSourceAnswer>(answer), c.answer) << c.call;
        dataCalls.push_back("handleOutboundData offset=0 " + c.call);
    }
    // An answer can arrive before the child's log line about it has been read.
    ASSERT_TRUE(process->waitForProviderCall(dataCalls.back()));
    auto calls = process->providerCalls();
    std::erase_if(calls, [](const std::string& call) { return !call.starts_with("handleOutboundData"); });
    EXPECT_EQ(calls, dataCalls);

    // The pipelined form, then a single flow, on the same connection.
    const std::vector<FlowMessage> flows{socketFlow(std::nullopt, "f.example", "f"),
                                         socketFlow(std::nullopt, "g.example", "DROP g"),
                                         socketFlow(std::nullopt, "nopeek.example", "DROP h")};
    FlowSourceClient::Verdicts verdicts = client.askPipelined(flows);
    EXPECT_EQ(verdicts.why, std::nullopt);
    EXPECT_EQ(verdicts.answers, (std::vector<std::string>{"allow", "drop", "allow"}));
    EXPECT_EQ(client.send(socketFlow(std::nullopt, "i.example", "DROP i")), "drop");
}

// A stop among pipelined flows: what came before it is judged and answered first, even while the provider
// takes its time to stop; what came after is answered as by a stopped filter, without asking the provider.
TEST_F(ProviderHostProcess, AStopBetweenPipelinedFlowsKeepsTheirOrder) {
    auto process = startServing();
    auto client = connect();
    FlowMessage before = socketFlow(std::nullopt, "a.example", "DROP before");
    before.requestId = 1;
    FlowMessage after = socketFlow(std::nullopt, "a.example", "DROP after");
    after.requestId = 2;
    ASSERT_TRUE(client.sendBytes(frame(encodeRequest(before)) + frame(encodeRequest(StopMessage{})) +
                                 frame(encodeRequest(after)) +
                                 frame(encodeRequest(socketFlow(std::nullopt, "b.example", "DROP single")))));
    EXPECT_EQ(client.readAnswer(), encodeAnswer({"drop", 1}));
    ASSERT_TRUE(process->waitForLine("test provider: stopFilter"));
    ::kill(process->pid(), SIGUSR1);
    EXPECT_EQ(client.readAnswer(), "stopped");
    EXPECT_EQ(client.readAnswer(), encodeAnswer({"allow", 2}));
    EXPECT_EQ(client.readAnswer(), "allow");
    ASSERT_TRUE(process->waitForProviderCall("stop completes"));
    EXPECT_EQ(process->providerCalls(),
              (std::vector<std::string>{"startFilter", "handleNewFlow kind=socket url=none host=a.example",
                                        "handleOutboundData offset=0 bytes=[DROP bef]", "stopFilter",
                                        "stop completes"}));
}

// Clients that pipeline many flows and leave without reading a single answer cost the host nothing once
// they are gone: their threads and descriptors go, and it serves on.
TEST_F(ProviderHostProcess, PipeliningClientsThatDisappearLeaveNothingBehind) {
    auto process = startServing();
    EXPECT_EQ(connect().send(socketFlow(std::nullopt, "a.example", "DROP")), "drop");
    const testing::ProcessUsage baseline = testing::processUsage(process->pid()).value();
    std::string requests;
    for (std::uint64_t id = 1; id <= 2000; ++id) {
        FlowMessage flow = socketFlow(std::nullopt, "gone.example", "DROP " + std::to_string(id));
        flow.requestId = id;
        requests += frame(encodeRequest(flow));
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<FlowSourceClient> clients;
        for (int i = 0; i < 8; ++i) clients.push_back(connect());
        for (auto& client : clients) ASSERT_TRUE(client.sendBytes(requests));
    }
    std::optional<testing::ProcessUsage> after;
    EXPECT_TRUE(testing::waitUntil([&] {
        after = testing::processUsage(process->pid());
        return after && after->threads <= baseline.threads && after->descriptors <= baseline.descriptors;
    })) << "before " << baseline.describe() << "; after " << (after ? after->describe() : "gone");
    EXPECT_EQ(connect().send(socketFlow(std::nullopt, "a.example", "DROP")), "drop");
}

TEST_F(ProviderHostProcess, RefusesPeersThatDoNotMeetTheRequirement) {
    const fs::path applications = root() / "Applications";
    fs::create_directories(applications / "Flow Client");
    const fs::path installedClient = applications / "Flow Client/flow-client";
    fs::copy_file(VX_FLOW_CLIENT, installedClient);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string me = "peer (pid " + std::to_string(::getpid()) + ", uid " + std::to_string(::getuid()) +
                           ", executable " + self + "): ";
    struct Case {
        std::vector<std::string> settings;
        std::string refusal;
    };
    const Case cases[] = {
        {{"VX_PEER_EXECUTABLE_FOLDERS=" + applications.string()}, me + "its executable is not below an allowed folder"},
        {{"VX_PEER_USER_IDS=" + std::to_string(::getuid() + 1)}, me + "its user is not allowed"},
    };
    for (const Case& c : cases) {
        auto process = startServing(c.settings);
        auto client = connect();
        EXPECT_EQ(client.send(socketFlow(std::nullopt, "shop.example.org", "DROP")), std::nullopt);
        EXPECT_TRUE(process->waitForLine("Flow source: refused a connection: " + c.refusal)) << c.refusal;
        // The start runs on the provider thread and may be reported after the refusal.
        ASSERT_TRUE(process->waitForLine("test provider: startFilter"));
        EXPECT_EQ(process->providerCalls(), std::vector<std::string>{"startFilter"});
    }

    // The same client is let in from an allowed folder, and refused from the build's.
    auto process = startServing({"VX_PEER_EXECUTABLE_FOLDERS=" + applications.string()});
    const std::vector<std::string> arguments{socket(), "--host", "shop.example.org", "--bytes", "DROP"};
    auto client = [&](const std::string& program, task::Output output = task::Output::standardOutput) {
        return task::run(program, arguments, output, task::Lookup::asGiven);
    };
    task::Result installed = client(installedClient.string());
    EXPECT_EQ(installed.status, 0);
    EXPECT_EQ(installed.output, "drop\n");
    task::Result built = client(VX_FLOW_CLIENT, task::Output::standardOutputAndError);
    EXPECT_EQ(built.status, 1);
    EXPECT_TRUE(process->waitForLine("its executable is not below an allowed folder"));
    // The refused client says what most likely happened and where the reason is.
    const std::vector<std::string> parts{
        "no answer from the flow source at " + socket() + ": it closed the connection",
        "peer check refused this program", "VX_PEER_EXECUTABLE_FOLDERS", "\"Flow source: refused a connection: ...\""};
    for (const std::string& part : parts)
        EXPECT_NE(built.output.find(part), std::string::npos) << part << "\nin: " << built.output;
}

TEST_F(ProviderHostProcess, TheFlowClientSaysWhyItGotNoConnection) {
    struct Case {
        std::string socket;
        std::string hint;
    };
    fs::create_directories(root());
    const fs::path stale = root() / "stale-socket";
    {
        // A socket file whose listener is gone.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    const Case cases[] = {
        {(root() / "nothing-here").string(), "no flow source listens there"},
        {stale.string(), "no process listens on it"},
    };
    for (const Case& c : cases) {
        task::Result r = task::run(VX_FLOW_CLIENT, {c.socket, "--host", "a.example"},
                                   task::Output::standardOutputAndError, task::Lookup::asGiven);
        EXPECT_EQ(r.status, 1) << c.socket;
        EXPECT_NE(r.output.find("flow-client: cannot connect to " + c.socket + ": "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.hint), std::string::npos) << r.output;
    }
}

TEST_F(ProviderHostProcess, AMalformedMessageClosesOnlyItsConnection) {
    auto process = startServing();
    auto good = connect();
    struct Case {
        std::string bytes;
        std::string line;
    };
    const Case cases[] = {
        {be32(kMaxMessageBytes + 1), "a message of 65537 bytes is over the limit of 65536 bytes"},
        {frame(std::string("\x05hello", 6)), "malformed message: unknown message kind \"hello\""},
        {frame(encodeRequest(socketFlow("no url at all", std::nullopt, ""))),
         "malformed message: the URL is not an absolute URL"},
        {frame(encodeRequest(socketFlow(std::nullopt, std::nullopt, "x"))) + be32(10) + "cut",
         "a message is cut short"},
    };
    int round = 0;
    for (const Case& c : cases) {
        {
            auto bad = connect();
            // The valid flow in front of the cut message is still answered.
            if (c.line == "a message is cut short") {
                ASSERT_TRUE(bad.sendBytes(c.bytes));
                EXPECT_EQ(bad.readAnswer(), "allow");
            } else {
                ASSERT_TRUE(bad.sendBytes(c.bytes));
                EXPECT_EQ(bad.readAnswer(), std::nullopt) << c.line;
            }
        }
        EXPECT_TRUE(process->waitForLine("Flow source: closing a connection: " + c.line)) << c.line;
        const std::string bytes = "DROP " + std::to_string(round++);
        EXPECT_EQ(good.send(socketFlow(std::nullopt, std::nullopt, bytes)), "drop") << c.line;
    }
}

constexpr uid_t kNobody = 65534;

// The socket stands in for the kernel: root and the flow source user alone may speak there, and the peer
// requirement still holds for both. A refused peer's flows and stop never run; root is served throughout.
TEST_F(ProviderHostProcess, OnlyRootAndTheFlowSourceUserMayFeedFlows) {
    // Others may pass through the root to the socket, which any local user may open.
    fs::permissions(folder_.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    const std::string executable = ", executable " + fs::read_symlink("/proc/self/exe").string() + "): ";
    struct Case {
        std::vector<std::string> settings;
        uid_t user;
        std::string refusal;  // after "peer (pid <pid>, uid <user>"; empty: served
    };
    const Case cases[] = {
        {{}, kNobody, "): only root may feed flows (VX_FLOW_SOURCE_USER names no other user)"},
        {{"VX_FLOW_SOURCE_USER=nobody", "VX_PEER_USER_IDS=0,65534"}, kNobody, ""},
        {{"VX_FLOW_SOURCE_USER=nobody", "VX_PEER_USER_IDS=any"}, 4321,
         "): only root and the flow source user (uid 65534, VX_FLOW_SOURCE_USER) may feed flows"},
        // The flow source user is a peer like any other.
        {{"VX_FLOW_SOURCE_USER=nobody"}, kNobody, executable + "its user is neither root nor running with the group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal.empty() ? "served" : c.refusal);
        auto process = startServing(c.settings);
        ASSERT_TRUE(process->waitForLine("test provider: startFilter"));
        testing::ConnectionsAsUser other(socket(), c.user);
        auto client = FlowSourceClient::adopt(other.sockets().front());
        other.sockets().clear();
        const std::string requests = frame(encodeRequest(socketFlow(std::nullopt, "a.example", "DROP a"))) +
                                     frame(encodeRequest(StopMessage{}));
        client.sendBytes(requests);
        if (c.refusal.empty()) {
            EXPECT_EQ(client.readAnswer(), "drop");
            ASSERT_TRUE(process->waitForLine("test provider: stopFilter"));
            ::kill(process->pid(), SIGUSR1);
            EXPECT_EQ(client.readAnswer(), "stopped");
        } else {
            FlowSourceClient::Reply reply = client.readReply();
            EXPECT_EQ(reply.answer, std::nullopt);
            EXPECT_EQ(reply.why, FlowSourceClient::NoAnswer::closed);
            EXPECT_TRUE(process->waitForLine("Flow source: refused a connection: peer (pid " +
                                             std::to_string(other.pid()) + ", uid " + std::to_string(c.user) +
                                             c.refusal));
            EXPECT_EQ(process->providerCalls(), std::vector<std::string>{"startFilter"});
        }
        // Served, also once the flow source user has stopped the filter.
        EXPECT_EQ(connect().send(socketFlow(std::nullopt, "root.example", "DROP root")),
                  c.refusal.empty() ? "allow" : "drop");
    }

    // The flow client that the service refused for its user says so, and names the setting and the log.
    auto process = startServing();
    task::Result refused = task::run("/usr/bin/setpriv",
                                     {"--reuid=65534", "--regid=65534", "--clear-groups", VX_FLOW_CLIENT, socket(),
                                      "--host", "a.example"},
                                     task::Output::standardOutputAndError, task::Lookup::asGiven);
    EXPECT_EQ(refused.status, 1);
    for (const std::string& part :
         {"no answer from the flow source at " + socket() + ": the service refused this connection: only root or the "
          "user that its VX_FLOW_SOURCE_USER names may feed flows, and this program runs as uid 65534",
          std::string("see the service's log (its standard error), line \"Flow source: refused a connection: ...\"")})
        EXPECT_NE(refused.output.find(part), std::string::npos) << part << "\nin: " << refused.output;
}

// A connection that sends no whole request for the idle time-out is closed, however it trickles; a client
// that keeps talking is served before, meanwhile and after.
TEST_F(ProviderHostProcess, IdleConnectionsAreClosedAndOthersServedMeanwhile) {
    auto process = startServing({"VX_FLOW_SOURCE_IDLE_SECONDS=1"});
    const std::string flow = frame(encodeRequest(socketFlow(std::nullopt, "slow.example", std::string(200, 'x'))));
    struct Case {
        std::string name;
        std::string sent;   // at once
        bool trickle;       // then the rest of `flow`, one byte every 100 ms
        std::string line;
    };
    const Case cases[] = {
        {"silent", "", false, "nothing came for 1 s (VX_FLOW_SOURCE_IDLE_SECONDS)"},
        {"half a message", flow.substr(0, 20), false,
         "a message did not complete within 1 s (VX_FLOW_SOURCE_IDLE_SECONDS)"},
        {"a trickled message", flow.substr(0, 5), true,
         "a message did not complete within 1 s (VX_FLOW_SOURCE_IDLE_SECONDS)"},
        {"served, then silent", flow, false, "nothing came for 1 s (VX_FLOW_SOURCE_IDLE_SECONDS)"},
    };
    EXPECT_EQ(connect().send(socketFlow(std::nullopt, "before.example", "DROP")), "drop");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = process->texts().size();
        auto idle = connect();
        ASSERT_TRUE(idle.sendBytes(c.sent));
        std::atomic<bool> closed = false;
        std::thread trickler([&] {
            for (std::size_t i = c.sent.size(); c.trickle && i < flow.size() && !closed; ++i) {
                if (!idle.sendBytes(flow.substr(i, 1))) break;
                std::this_thread::sleep_for(100ms);
            }
        });
        EXPECT_EQ(connect().send(socketFlow(std::nullopt, "meanwhile.example", "DROP")), "drop");
        if (c.sent == flow) {
            EXPECT_EQ(idle.readAnswer(), "allow");
        }
        idle.setTimeout(10s);
        FlowSourceClient::Reply reply = idle.readReply();
        closed = true;
        trickler.join();
        EXPECT_EQ(reply.answer, std::nullopt);
        EXPECT_EQ(reply.why, FlowSourceClient::NoAnswer::closed);
        // The closing lines of this case alone: one, saying why.
        std::vector<std::string> closings;
        EXPECT_TRUE(testing::waitUntil([&] {
            auto lines = process->texts();
            closings.clear();
            std::copy_if(lines.begin() + static_cast<long>(before), lines.end(), std::back_inserter(closings),
                         [](const std::string& l) { return l.starts_with("Flow source: closing"); });
            return !closings.empty();
        }));
        EXPECT_EQ(closings, std::vector<std::string>{"Flow source: closing a connection: " + c.line});
        EXPECT_EQ(connect().send(socketFlow(std::nullopt, "after.example", "DROP")), "drop");
    }
}

// One user holding every connection it can get still leaves room for the other allowed user.
TEST_F(ProviderHostProcess, OneUserCannotHoldEveryConnection) {
    fs::permissions(folder_.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    struct Case {
        uid_t hog;
        uid_t other;
    };
    const Case cases[] = {{kNobody, 0}, {0, kNobody}};
    for (const Case& c : cases) {
        SCOPED_TRACE("held by uid " + std::to_string(c.hog));
        auto process = startServing({"VX_FLOW_SOURCE_USER=nobody", "VX_PEER_USER_IDS=0,65534"});
        // Connections of a user, made by a child of that user (root: this process).
        std::vector<std::unique_ptr<testing::ConnectionsAsUser>> children;
        auto connectAs = [&](uid_t user, int count) {
            std::vector<FlowSourceClient> clients;
            if (user == 0) {
                for (int i = 0; i < count; ++i) clients.push_back(connect());
                return clients;
            }
            children.push_back(std::make_unique<testing::ConnectionsAsUser>(socket(), user, count));
            for (int fd : children.back()->sockets()) clients.push_back(FlowSourceClient::adopt(fd));
            children.back()->sockets().clear();
            return clients;
        };
        auto held = connectAs(c.hog, 64);
        const std::string refusal = ": its user holds 32 connections already, the most that one user may hold";
        ASSERT_TRUE(testing::waitUntil([&] {
            auto lines = process->texts();
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                       return l.starts_with("Flow source: refused a connection: peer (pid ") && l.ends_with(refusal);
                   }) == 32;
        }));
        auto other = connectAs(c.other, 1);
        EXPECT_EQ(other.front().send(socketFlow(std::nullopt, "other.example", "DROP")), "drop");
        // The first 32 of the holder are served.
        EXPECT_EQ(held.front().send(socketFlow(std::nullopt, "held.example", "DROP")), "drop");
        EXPECT_EQ(held.back().send(socketFlow(std::nullopt, "held.example", "DROP")), std::nullopt);
    }
}

TEST_F(ProviderHostProcess, StopIsAnsweredOnceStopFilterHasCompleted) {
    auto process = startServing();
    auto flows = connect();
    EXPECT_EQ(flows.send(socketFlow(std::nullopt, std::nullopt, "DROP")), "drop");

    auto stopping = std::async(std::launch::async, [this] { return connect().stop(); });
    ASSERT_TRUE(process->waitForLine("test provider: stopFilter"));
    // The provider holds its completion until it gets SIGUSR1.
    EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout);
    ::kill(process->pid(), SIGUSR1);
    EXPECT_TRUE(stopping.get());
    EXPECT_TRUE(process->waitForLine("test provider: stop completes"));

    // A stopped filter is asked nothing more; flows pass, and a second stop is answered at once.
    EXPECT_EQ(flows.send(socketFlow(std::nullopt, std::nullopt, "DROP")), "allow");
    EXPECT_TRUE(connect().stop());
    EXPECT_EQ(process->providerCalls(),
              (std::vector<std::string>{"startFilter", "handleNewFlow kind=socket url=none host=none",
                                        "handleOutboundData offset=0 bytes=[DROP]", "stopFilter", "stop completes"}));
}

TEST_F(ProviderHostProcess, ABundleWithoutAKnownProviderClassStartsNothing) {
    struct Case {
        std::optional<std::string> providerClass;
        std::string line;
    };
    const Case cases[] = {
        {std::nullopt, "names no filter data provider class (Info.plist: NetworkExtension > NEProviderClasses > "
                       "com.apple.networkextension.filter-data); no provider is started"},
        {"NoSuchProvider", "netext: no provider class is registered as \"NoSuchProvider\"; no provider is started"},
    };
    for (const Case& c : cases) {
        makeBundle(c.providerClass);
        auto process = start();
        EXPECT_TRUE(process->waitForLine(c.line)) << c.line;
        EXPECT_FALSE(fs::exists(socket()));
        EXPECT_TRUE(process->providerCalls().empty());
    }
}

TEST_F(ProviderHostProcess, AProviderThatFailedToStartIsHandedNoFlows) {
    makeBundle("TestFilterProvider", true);
    auto process = start();
    ASSERT_TRUE(process->waitForLine("Flow source: listening on " + socket()));
    auto client = connect();
    EXPECT_EQ(client.send(socketFlow(std::nullopt, std::nullopt, "DROP")), "allow");
    EXPECT_TRUE(process->waitForLine("netext: the filter did not start: the configuration is invalid"));
    EXPECT_EQ(process->providerCalls(), std::vector<std::string>{"startFilter"});
}

// The kernel flow source of the extension, in this test process's network namespace: real connections on
// loopback, judged by the test provider (handleNewFlow asks for 8 bytes; data starting with "DROP" is
// dropped).
class KernelFlows : public ProviderHostProcess {
protected:
    KernelFlows() {
        // This process's own system root, so that the configuration saved here is the one the extension reads.
        root_ = testing::testSystemRoot();
    }

    void SetUp() override {
        if (const auto& why = testing::netfilterQueueUnavailable()) GTEST_SKIP() << "Not tested here: " << *why;
    }

    static void enable(bool enabled) {
        ASSERT_TRUE(saveFilterPreferences({enabled, "Content Filtering Extension", NEFilterProviderConfiguration{true, false}}));
    }

    std::unique_ptr<ExtensionProcess> startJudging() {
        auto process = startServing(kSettings);
        EXPECT_TRUE(process->waitForLine(kJudging));
        return process;
    }

    // Whether iptables or ip6tables show anything of ours.
    static bool ourRulesAreThere() { return testing::netfilterRulesShow("vx-filter"); }

    // The test provider's new-flow line for a connection from `local` to `remote`.
    static std::string newFlowLine(const std::string& host, const std::string& address, std::uint16_t remote,
                                   std::uint16_t local) {
        return "handleNewFlow kind=socket url=none host=" + host + " remote=" + address + " " + std::to_string(remote) +
               " local=" + address + " " + std::to_string(local) + " direction=2";
    }

    static bool has(const std::vector<std::string>& calls, const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    const std::vector<std::string> kSettings{"VX_KERNEL_FLOW_SOURCE=1", "VX_KERNEL_FLOW_QUEUE=7"};
    static constexpr const char* kJudging =
        "Kernel flow source: judging the new outbound TCP flows of every interface (IPv4, IPv6) through netfilter "
        "queue 7";
};

TEST_F(KernelFlows, ConnectionsReachTheProviderWithTheirEndpointsAndItsVerdictsHold) {
    enable(true);
    auto process = startJudging();
    using Type = testing::DnsRecord::Type;
    testing::DnsServer resolver("127.0.0.53", {{"www.shop.example", {{"www.shop.example", Type::cname, "edge.example", 60},
                                                                      {"edge.example", Type::a, "127.0.0.1", 60}}}});
    ASSERT_EQ(testing::askDns("127.0.0.53", "www.shop.example"), std::vector<std::string>{"127.0.0.1"});

    // Allowed: the exchange completes, and later packets of the connection are not asked about: of its
    // packets only the one with data made the trip to the extension. Its bytes name no host: it is named by
    // the answer to this process's own query.
    testing::TcpListener server("127.0.0.1", "served");
    const std::uint32_t before = testing::packetsQueued(7).value_or(0);
    testing::TcpExchange allowed = testing::exchange("127.0.0.1", server.port(), "hello world");
    EXPECT_EQ(allowed.reply, "served");
    EXPECT_EQ(testing::packetsQueued(7).value_or(0) - before, 1u);
    EXPECT_EQ(server.received(), std::vector<std::string>{"hello world"});
    EXPECT_TRUE(process->waitForProviderCall(
        newFlowLine("www.shop.example", "127.0.0.1", server.port(), allowed.localPort)));
    EXPECT_TRUE(process->waitForProviderCall("handleOutboundData offset=0 bytes=[hello wo]"));

    // Dropped, over IPv6 with no answer seen: no name, and the application sees its connection reset.
    testing::TcpListener server6("::1");
    testing::TcpExchange dropped = testing::exchange("::1", server6.port(), "DROP this flow");
    EXPECT_TRUE(dropped.connected);
    EXPECT_EQ(dropped.reply, std::nullopt);
    EXPECT_EQ(dropped.error, ECONNRESET) << std::strerror(dropped.error);
    EXPECT_TRUE(server6.received().empty());
    EXPECT_TRUE(process->waitForProviderCall(newFlowLine("none", "::1", server6.port(), dropped.localPort)));
    EXPECT_TRUE(process->waitForProviderCall("handleOutboundData offset=0 bytes=[DROP thi]"));

    // The flow socket serves at the same time.
    EXPECT_EQ(connect().send(socketFlow(std::nullopt, "b.example", "DROP b")), "drop");
    EXPECT_FALSE(process->waitForLine("test provider: calls overlap", 0ms));
}

// Data sent with the SYN (TCP Fast Open) is judged with the SYN held, which then goes on through every rule
// that judges new connections, or is refused.
TEST_F(KernelFlows, DataInTheSynIsJudgedBeforeTheConnectionOpens) {
    // Both ends use Fast Open without a cookie, in this namespace only.
    {
        std::ofstream fastOpen("/proc/sys/net/ipv4/tcp_fastopen");
        fastOpen << "1543\n";
        ASSERT_TRUE(fastOpen.flush()) << "cannot switch on TCP Fast Open";
    }
    enable(true);
    auto process = startJudging();
    testing::TcpListener server("127.0.0.1", "served");
    const std::uint32_t before = testing::packetsQueued(7).value_or(0);
    testing::TcpExchange allowed = testing::exchangeFastOpen("127.0.0.1", server.port(), "hello fast");
    EXPECT_EQ(allowed.reply, "served") << std::strerror(allowed.error);
    EXPECT_TRUE(allowed.dataInSyn);
    EXPECT_EQ(testing::packetsQueued(7).value_or(0) - before, 1u);
    EXPECT_TRUE(process->waitForProviderCall("handleOutboundData offset=0 bytes=[hello fa]"));

    testing::TcpExchange dropped = testing::exchangeFastOpen("127.0.0.1", server.port(), "DROP fast");
    EXPECT_FALSE(dropped.reply);
    EXPECT_TRUE(dropped.error == ECONNREFUSED || dropped.error == ECONNRESET) << std::strerror(dropped.error);
    EXPECT_TRUE(process->waitForProviderCall("handleOutboundData offset=0 bytes=[DROP fas]"));
    EXPECT_EQ(server.received(), std::vector<std::string>{"hello fast"});
}

TEST_F(KernelFlows, StoppedOrKilledTrafficFlowsAndTheNextStartLeavesNoRuleOfOurs) {
    enable(true);
    testing::TcpListener server("127.0.0.1");
    {
        auto process = startJudging();
        EXPECT_TRUE(ourRulesAreThere());
        auto stopping = std::async(std::launch::async, [this] { return connect().stop(); });
        ASSERT_TRUE(process->waitForLine("Kernel flow source: stopped judging flows; the rules are removed"));
        EXPECT_FALSE(ourRulesAreThere());
        ::kill(process->pid(), SIGUSR1);
        EXPECT_TRUE(stopping.get());
        // Not asked: what would be dropped goes through.
        EXPECT_EQ(testing::exchange("127.0.0.1", server.port(), "DROP when stopped").reply, "reply");
        EXPECT_FALSE(has(process->providerCalls(), "handleOutboundData offset=0 bytes=[DROP whe]"));
    }
    {
        auto process = startJudging();
        EXPECT_EQ(testing::exchange("127.0.0.1", server.port(), "DROP while running").error, ECONNRESET);
        // Killed: its rules stay, and with nobody reading the queue the traffic goes through them.
    }
    EXPECT_TRUE(ourRulesAreThere());
    EXPECT_EQ(testing::exchange("127.0.0.1", server.port(), "DROP when killed").reply, "reply");

    // The next start removes them even with the configuration off, and follows it when it is switched on
    // and off again.
    enable(false);
    auto process = startServing(kSettings);
    for (const char* family : {"IPv4", "IPv6"})
        EXPECT_TRUE(process->waitForLine(std::string("Kernel flow source: removed the rules that an earlier run left "
                                                     "behind (") + family + ")"));
    ASSERT_TRUE(process->waitForLine(
        "Kernel flow source: the filter configuration is not enabled; no flows are taken from the kernel"));
    EXPECT_FALSE(ourRulesAreThere());
    EXPECT_EQ(testing::exchange("127.0.0.1", server.port(), "DROP when not enabled").reply, "reply");

    enable(true);
    ASSERT_TRUE(process->waitForLine(kJudging));
    EXPECT_EQ(testing::exchange("127.0.0.1", server.port(), "DROP when enabled").error, ECONNRESET);
    enable(false);
    ASSERT_TRUE(process->waitForLine("Kernel flow source: the filter configuration is no longer enabled; flows are no "
                                     "longer taken from the kernel"));
    ASSERT_TRUE(process->waitForLine("Kernel flow source: stopped judging flows; the rules are removed"));
    EXPECT_FALSE(ourRulesAreThere());
}

TEST_F(KernelFlows, ASecondExtensionLeavesTheRulesOfTheRunningOneAlone) {
    enable(true);
    testing::TcpListener server("127.0.0.1");
    auto first = startJudging();
    auto second = startServing(kSettings);
    EXPECT_TRUE(second->waitForLine("Kernel flow source: netfilter queue 7 is read by another process; rules that "
                                    "may be its own are left alone"));
    EXPECT_TRUE(second->waitForLine("Kernel flow source: not judging flows: cannot bind netfilter queue 7"));
    EXPECT_TRUE(ourRulesAreThere());
    EXPECT_EQ(testing::exchange("127.0.0.1", server.port(), "DROP still").error, ECONNRESET);
    EXPECT_TRUE(first->waitForProviderCall("handleOutboundData offset=0 bytes=[DROP sti]"));
}

}  // namespace
}  // namespace platform::netext
