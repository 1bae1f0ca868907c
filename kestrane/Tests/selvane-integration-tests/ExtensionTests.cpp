// The running extension and its clients: its start-up lines and a restart that keeps the state, the state
// events that its clients receive, peers that the peer check refuses, garbage on its service socket, and a
// bundle that names no mach service.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "kestrane/Tests/selvane-integration-tests/RunningExtension.h"
#include "outside/url-status-service/UrlStatusServerEnvironment.h"
#include "platform/log/Log.h"
#include "platform/testing/ProgramProcess.h"
#include "platform/xpc/WireFormat.h"

namespace selvane::testing {
namespace {

namespace fs = std::filesystem;
using Environment = outside::url_status_service::UrlStatusServerEnvironment;
using Texts = std::vector<std::string>;
using platform::testing::ProgramProcess;
using platform::testing::reportingProgram;

constexpr const char* kNews = R"({"status_code":0,"categories":["news"]})";

// Every key that is not listed gets the service's standard answer: no category.
[[maybe_unused]] ::testing::Environment* const urlStatusService = ::testing::AddGlobalTestEnvironment(new Environment({
    {"blocked.example", {200, kNews, 0, 0}},
    {"slow.example", {200, kNews, 10.5, 0}},
    // Sent after the slow answer's wait has begun, answered well after it.
    {"probe.example", {200, kNews, 1.5, 0}},
    // Four times what an answer may hold: it would block, were it used.
    {"huge.example",
     {200, R"({"status_code":0,"categories":["news"],"padding":")" + std::string(4u << 20, 'x') + "\"}", 0, 0}},
}));

const Texts kFirstStart = {
    "State Changed!",
    "No State Exists, returning default state",
    "No State Exists, returning default state",
    "State Changed!",
    "Some state already exists",
    "Service Started, waiting for new connections",
    "Starting the NEProvider",
};
const Texts kLaterStart = {
    "State Changed!",
    "Some state already exists",
    "Some state already exists",
    "State Changed!",
    "Some state already exists",
    "Service Started, waiting for new connections",
    "Starting the NEProvider",
};

const std::string kOptions = R"({"ownerApplicationName":"Acme","currentTimestamp":1700000000})";

std::string command(const std::string& name, const std::string& payload = "{}") {
    return R"({"commandName":")" + name + R"(","payload":)" + payload + "}";
}
std::string list(const Texts& commands) {
    std::string out = "[";
    for (const std::string& c : commands) out += (out.size() > 1 ? "," : "") + c;
    return out + "]";
}

platform::json::Value statePayload(const std::string& store, const Texts& blocked, bool filtering, bool available) {
    return {{"secureDataStorePath", store},
            {"blockedCategories", blocked},
            {"isFiltering", filtering},
            {"nativeServiceAvailable", available}};
}

class ExtensionTest : public RunningExtension {
protected:
    std::string secureDataStore() const { return root_ / "Library/Application Support/Acme/SecureDataStore"; }
};

TEST_F(ExtensionTest, TheStartUpLogsItsLinesInOrderAndTheStoredStateSurvivesARestart) {
    start();
    EXPECT_EQ(extension_->mainThreadTexts(), kFirstStart);

    TestClient& first = connect();
    // Connecting sends no state; a command list that does nothing is answered and sends none either.
    ASSERT_TRUE(executeAndWait(first.service(), "[]"));
    for (const auto& event : first.events("onStateChange")) EXPECT_TRUE(isProviderStart(event)) << event.dump();
    EXPECT_EQ(first.events("onStateChange").size(), first.exported->events().size());
    ASSERT_TRUE(initializeAndWait(first.service(), kOptions));
    ASSERT_TRUE(executeAndWait(
        first.service(),
        list({command("setBlockedCategories", R"({"categories":["news","games"]})"),
              command("setWhitelistedDomains", R"({"domains":["shop.example.org"]})"), command("startFiltering")})));
    // Two of the three change the state, and each change reaches the client.
    ASSERT_TRUE(first.waitForEvents("onStateChange", 2));

    restart();
    EXPECT_EQ(extension_->mainThreadTexts(), kLaterStart);
    ASSERT_TRUE(first.outcomes.trace->waitFor("remote crashed"));

    // The same client connects again: a new connection, the handshake once more to the same listener.
    const auto before = first.client->connectionToExtension();
    EXPECT_EQ(before, nullptr);
    first.outcomes.connect(*first.client);
    ASSERT_TRUE(first.outcomes.trace->waitFor("withService", 2));
    ASSERT_TRUE(first.exported->trace->waitFor("hello", 2));
    EXPECT_TRUE(extension_->waitForLine("Connect back to endpoint provided by client"));

    // The owner's name is not stored: a client names it again.
    ASSERT_TRUE(initializeAndWait(first.service(), kOptions));
    const auto earlier = first.events("onStateChange").size();
    ASSERT_TRUE(executeAndWait(first.service(), list({command("activateNativeService")})));
    ASSERT_TRUE(first.waitForEvents("onStateChange", static_cast<long>(earlier) + 2));
    auto events = first.events("onStateChange");
    for (auto i = earlier; i < events.size(); ++i)
        EXPECT_EQ(events[i]["payload"], statePayload(secureDataStore(), {"news", "games"}, true, true))
            << events[i].dump();

    // The whitelist came back too: the flow is allowed without asking the URL-status service.
    EXPECT_EQ(flow("shop.example.org"), "allow");
    EXPECT_TRUE(extension_->waitForLine("Allowing outbound traffic since hostname is whitelisted as shop.example.org"));
    EXPECT_TRUE(Environment::requestsFor("shop.example.org").empty());
}

TEST_F(ExtensionTest, ActivatingTheNativeServiceSendsEveryClientTwoIdenticalStateEvents) {
    start();
    TestClient& asking = connect();
    TestClient& other = connect();
    ASSERT_TRUE(initializeAndWait(asking.service(), kOptions));
    ASSERT_TRUE(executeAndWait(asking.service(), list({command("activateNativeService")})));

    // JSON as the clients get it: every "/" escaped.
    const std::string escaped = std::regex_replace(secureDataStore(), std::regex("/"), "\\/");
    auto activated = [&](const TestClient& c) {
        Texts out;
        for (const std::string& raw : c.rawEvents("onStateChange"))
            if (raw.find(R"("secureDataStorePath":")" + escaped + "\"") != std::string::npos) out.push_back(raw);
        return out;
    };
    for (TestClient* c : {&asking, &other}) {
        ASSERT_TRUE(c->exported->trace->waitUntilCount(
            [&](const std::string& e) { return e.find(escaped) != std::string::npos; }, 2));
        Texts raw = activated(*c);
        ASSERT_EQ(raw.size(), 2u);
        EXPECT_EQ(raw[0], raw[1]);
        EXPECT_EQ(platform::json::parse(raw[0]).value()["payload"], statePayload(secureDataStore(), {}, false, true));
    }
    EXPECT_TRUE(fs::is_directory(secureDataStore()));

    // A change of the state made by a command reaches both once more, and nothing else came meanwhile.
    ASSERT_TRUE(executeAndWait(other.service(), list({command("setBlockedCategories", R"({"categories":["news"]})")})));
    for (TestClient* c : {&asking, &other}) {
        ASSERT_TRUE(c->exported->trace->waitUntilCount(
            [&](const std::string& e) { return e.find(escaped) != std::string::npos; }, 3));
        long changed = 0, others = 0;
        for (const auto& event : c->events("onStateChange")) {
            changed += event["payload"] == statePayload(secureDataStore(), {"news"}, false, true);
            others += event["payload"]["secureDataStorePath"] != secureDataStore() && !isProviderStart(event);
        }
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(activated(*c).size(), 3u);
        EXPECT_EQ(others, 0);
        EXPECT_EQ(c->events("onStateChange").size(), c->exported->events().size());
    }
}

TEST_F(ExtensionTest, APeerThatDoesNotMeetTheRequirementIsRefusedByTheServiceAndByAClientsListener) {
    // The same program run from a folder that the requirement does not allow.
    platform::testing::TemporaryFolder outside("vx-outside");
    const std::string stranger = outside / "peer";
    fs::copy_file(VX_XPC_TEST_PEER, stranger);
    fs::permissions(stranger, fs::perms::owner_all);

    start();
    {
        ProgramProcess peer(reportingProgram(stranger, {"call", kMachService, "hello"}));
        EXPECT_TRUE(peer.waitForOutputLine("error " + std::to_string(platform::xpc::kConnectionInvalid)));
    }
    EXPECT_TRUE(extension_->waitForLineStarting("xpc: refused peer pid "));
    EXPECT_EQ(extension_->count("New connection to extension!"), 0);

    // A client that meets it is served, and a broadcast finds no client proxy but its own.
    TestClient& client = connect();
    ASSERT_TRUE(extension_->waitForLine("New connection to extension!"));
    EXPECT_EQ(extension_->count("New connection to extension!"), 1);
    ASSERT_TRUE(executeAndWait(client.service(), list({command("startFiltering")})));
    ASSERT_TRUE(client.waitForEvents("onStateChange", 1));
    EXPECT_TRUE(extension_->waitForLineStarting("Client "));
    EXPECT_EQ(extension_->countStarting("Seems client proxy no longer exists"), 0);

    // The client's own listener refuses the stranger too, and keeps the extension's connection.
    platform::log::Capture logs;
    auto fromExtension = client.client->connectionFromExtension();
    {
        ProgramProcess peer(reportingProgram(stranger, {"call-endpoint", client.client->endpoint().name(), "hello"}));
        EXPECT_TRUE(peer.waitForOutputLine("error " + std::to_string(platform::xpc::kConnectionInvalid)));
    }
    EXPECT_TRUE(
        logs.waitFor([](const platform::log::Line& l) { return l.text.rfind("xpc: refused peer pid ", 0) == 0; }));
    for (const std::string& line : logs.systemLines()) EXPECT_NE(line, "Extension connected back!");
    EXPECT_EQ(client.client->connectionFromExtension(), fromExtension);
    EXPECT_EQ(client.exported->trace->count("hello"), 1);
}

// Writes bytes on a fresh connection to the service's socket, then closes it.
void sendRaw(const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = platform::installation::settings().xpcFolder + "/" + kMachService;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    // The service may close it before everything is written; that is its answer.
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char drain[256];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    ::close(fd);
}

std::string frame(const std::string& body) {
    std::string out(4, '\0');
    auto length = static_cast<std::uint32_t>(body.size());
    std::memcpy(out.data(), &length, 4);  // the wire's byte order is the machine's little-endian one
    return out + body;
}

TEST_F(ExtensionTest, GarbageOnTheServiceSocketLeavesTheServiceServingItsClients) {
    start();
    TestClient& before = connect();

    std::mt19937 random(20261217);
    std::string randomFrames;
    for (int i = 0; i < 20; ++i) {
        std::string body(1 + random() % 300, '\0');
        for (char& c : body) c = static_cast<char>(random());
        randomFrames += frame(body);
    }
    const std::string garbage[] = {
        randomFrames,
        frame(std::string(100, 'x')).substr(0, 30),  // half a frame, then the end
        std::string("\xff\xff\xff\xff", 4) + std::string(64, 'y'),
        // A well-formed call of a selector that the service does not serve.
        platform::xpc::detail::encodeCall(1, true, "deleteEverything:reply:", {std::string("now")}),
    };
    for (const std::string& bytes : garbage) sendRaw(bytes);
    ASSERT_TRUE(extension_->waitForLineStarting("xpc: closed the connection to ", std::size(garbage)));
    EXPECT_TRUE(extension_->running());

    // The client from before is still served, a new one completes the handshake, and both get events.
    ASSERT_TRUE(executeAndWait(before.service(), list({command("startFiltering")})));
    TestClient& after = connect();
    ASSERT_TRUE(executeAndWait(after.service(), list({command("stopFiltering")})));
    EXPECT_TRUE(before.waitForEvents("onStateChange", 2));
    EXPECT_TRUE(after.waitForEvents("onStateChange", 1));
    EXPECT_TRUE(extension_->running());
}

TEST_F(ExtensionTest, ABundleThatNamesNoMachServiceFiltersWithoutAService) {
    // A copy of the bundle whose Info.plist lacks the key.
    const fs::path executable = extensionExecutable();
    const fs::path bundle = root_ / "Library/SystemExtensions/com.orvessa.selvane.systemextension";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file(executable, bundle / "Contents/MacOS/Selvane");
    std::string plist = platform::testing::readFile(executable.parent_path().parent_path() / "Info.plist");
    plist = std::regex_replace(plist,
                               std::regex(R"(\s*<key>PMIExtensionMachServiceName</key>\s*<string>[^<]*</string>)"), "");
    ASSERT_EQ(plist.find("PMIExtensionMachServiceName"), std::string::npos);
    platform::testing::writeFile(bundle / "Contents/Info.plist", plist);

    start(bundle / "Contents/MacOS/Selvane");
    Texts lines = extension_->mainThreadTexts();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(Texts(lines.begin(), lines.begin() + 5), Texts(kFirstStart.begin(), kFirstStart.begin() + 5));
    EXPECT_NE(lines[5].find("PMIExtensionMachServiceName"), std::string::npos) << lines[5];
    EXPECT_EQ(lines[6], "Starting the NEProvider");

    TestClient client;
    client.outcomes.connect(*client.client);
    EXPECT_TRUE(client.outcomes.trace->waitFor("withError Extension not available"));
    EXPECT_EQ(flow("blocked.example"), "allow");
    EXPECT_TRUE(extension_->running());
}

}  // namespace
}  // namespace selvane::testing
