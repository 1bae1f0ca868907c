// The running extension judging this machine's real connections: as root, in the test process's own
// network namespace, its kernel flow source takes the connections that test sockets make on loopback,
// names them by their own bytes or by the DNS answers to their users' own queries, and the extension judges
// them against the local URL-status service, with a client connected that receives what a blocked flow
// reports. Sockets of other users are made by a child that has taken on the user.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kestrane/Sources/util/HostnameExtraction.h"
#include "kestrane/Tests/selvane-integration-tests/RunningExtension.h"
#include "outside/url-status-service/UrlStatusServerEnvironment.h"
#include "platform/netext/FilterPreferences.h"
#include "platform/testing/ConnectionsAsUser.h"
#include "platform/testing/LoopbackNetwork.h"
#include "platform/testing/NetworkNamespace.h"
#include "platform/testing/Packets.h"
#include "platform/testing/PeekSamples.h"
#include "platform/testing/TimeLimits.h"

namespace selvane::testing {
namespace {

using Environment = outside::url_status_service::UrlStatusServerEnvironment;
using Type = platform::testing::DnsRecord::Type;
using platform::testing::askDns;
using platform::testing::DnsServer;
using platform::testing::exchange;
using platform::testing::exchangeWrites;
using platform::testing::httpGetRequest;
using platform::testing::TcpListener;
using platform::testing::tlsClientHello;

constexpr const char* kNews = R"({"status_code":0,"categories":["news"]})";

// Every key that is not listed gets the service's standard answer: no category.
[[maybe_unused]] ::testing::Environment* const urlStatusService =
    ::testing::AddGlobalTestEnvironment(new Environment({{"news.example.org", {200, kNews, 0, 0}}}));

const std::string kFilterNews =
    R"([{"commandName":"setBlockedCategories","payload":{"categories":["news"]}},)"
    R"({"commandName":"setWhitelistedDomains","payload":{"domains":["shop.example.org","*.example.net"]}},)"
    R"({"commandName":"startFiltering","payload":{}}])";

constexpr std::uint16_t kQueue = 9;
constexpr const char* kJudging =
    "Kernel flow source: judging the new outbound TCP flows of every interface (IPv4, IPv6) through netfilter "
    "queue 9";

// Bytes that name no host, not even to the filter's scanner.
const std::string kNameless = "PING\r\n";

platform::json::Value blockedEvent(const std::string& host) {
    return {{"callbackName", "onBlockedContent"}, {"payload", {{"url", host}, {"categories", {"news"}}}}};
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

int socketOf(uid_t user, int type, int family = AF_INET) {
    return platform::testing::socketsOfUser(user, family, type).at(0);
}

// Packets that the kernel has handed to the extension's queue so far.
std::uint32_t trips() { return platform::testing::packetsQueued(kQueue).value_or(0); }

class ExtensionKernelFlowTest : public RunningExtension {
protected:
    void SetUp() override {
        if (const auto& why = platform::testing::netfilterQueueUnavailable())
            GTEST_SKIP() << "Not tested here: " << *why;
        // The test process's own system root, where the enabled configuration is saved.
        extraEnvironment_ = {"VX_KERNEL_FLOW_SOURCE=1", "VX_KERNEL_FLOW_QUEUE=" + std::to_string(kQueue),
                             "VX_SYSTEM_ROOT=" + platform::testing::testSystemRoot()};
        ASSERT_TRUE(platform::netext::saveFilterPreferences(
            {true, "Content Filtering Extension", platform::netext::NEFilterProviderConfiguration{true, false}}));
        start();
        ASSERT_TRUE(extension_->waitForLine(kJudging));
    }

    TestClient& filteringClient() {
        TestClient& client = connect();
        EXPECT_TRUE(executeAndWait(client.service(), kFilterNews));
        return client;
    }

    void expectBlocked(const platform::testing::TcpExchange& result, const TcpListener& server) {
        EXPECT_TRUE(result.connected);
        EXPECT_EQ(result.error, ECONNRESET) << std::strerror(result.error);
        EXPECT_TRUE(server.received().empty());
    }
};

TEST_F(ExtensionKernelFlowTest, ABrowsersClientHelloIsNamedByItsOwnServerNameThoughItLiesPastThePeek) {
    TestClient& client = filteringClient();
    // A browser's ClientHello of 1.8 KB: its post-quantum key share puts the server name past the 1000 bytes
    // that the filter peeks at, and nothing before it passes for a name. No DNS answer named the address.
    const auto hello = tlsClientHello("news.example.org", 1800, 3, 1216);
    ASSERT_GT(text(hello).find("news.example.org"), 1000u);
    ASSERT_EQ(kestrane::util::extractString(std::span(hello).first(1000)), std::nullopt);

    TcpListener server("127.0.0.2");
    // In one packet, and cut where a network of a smaller packet size would cut it.
    expectBlocked(exchangeWrites("127.0.0.2", server.port(), {text(hello)}), server);
    expectBlocked(exchangeWrites("127.0.0.2", server.port(), {text(hello).substr(0, 1000), text(hello).substr(1000)}),
                  server);
    EXPECT_TRUE(extension_->waitForLine("Detected outbound flow on hostname: news.example.org", 2));
    EXPECT_TRUE(extension_->waitForLine(R"(Blocked news.example.org because it is matching categories ["news"])", 2));
    ASSERT_TRUE(client.waitForEvents("onBlockedContent", 2));
    EXPECT_EQ(client.events("onBlockedContent")[0], blockedEvent("news.example.org"));
    // The look-up reached the service while the flow's verdict waited on it (else the wait would have run
    // out and let the flow through): the extension's own connection was not handed to itself.
    EXPECT_EQ(Environment::requestsFor("news.example.org").size(), 1u);
    EXPECT_EQ(extension_->countStarting("Detected outbound flow on hostname: "), 2);
}

TEST_F(ExtensionKernelFlowTest, RealConnectionsAreJudgedByTheirNames) {
    TestClient& client = filteringClient();
    DnsServer resolver("127.0.0.53", {{"www.example.net", {{"www.example.net", Type::a, "127.0.0.4", 60}}},
                                      {"printer._ipp._tcp.local", {{"printer._ipp._tcp.local", Type::a, "127.0.0.6", 60}}},
                                      {"open.example.org", {{"open.example.org", Type::a, "127.0.0.7", 60}}},
                                      {"news.example.org", {{"news.example.org", Type::a, "127.0.0.8", 60}}}});
    DnsServer resolver6("::1", {{"news.example.org", {{"news.example.org", Type::aaaa, "::1", 60}}}});
    struct Case {
        std::string address;
        std::string asked;  // the name this process asked the resolver for first; empty: none
        std::string bytes;
        std::string detected;
        std::string line;  // empty: allowed after asking the service
        bool blocked = false;
    };
    const Case cases[] = {
        {"127.0.0.4", "www.example.net", text(httpGetRequest("www.example.net", "/", 900)), "www.example.net",
         "Allowing outbound traffic since hostname is whitelisted as *.example.net"},
        // Named by its bytes alone.
        {"127.0.0.5", "", "GET / HTTP/1.1\r\nHost: shop.example.org\r\n\r\n", "shop.example.org",
         "Allowing outbound traffic since hostname is whitelisted as shop.example.org"},
        // Bytes that name nothing: named by the answer.
        {"127.0.0.6", "printer._ipp._tcp.local", "IPP", "printer._ipp._tcp.local",
         "Allowing outbound traffic since hostname has suffix _tcp.local"},
        {"127.0.0.7", "open.example.org", text(tlsClientHello("open.example.org", 600, 5)), "open.example.org", ""},
        // Bytes that name a host win over the answer.
        {"127.0.0.8", "news.example.org", "GET / HTTP/1.1\r\nHost: shop.example.org\r\n\r\n", "shop.example.org",
         "Allowing outbound traffic since hostname is whitelisted as shop.example.org"},
        {"::1", "news.example.org", text(httpGetRequest("news.example.org", "/today", 900)), "news.example.org",
         R"(Blocked news.example.org because it is matching categories ["news"])", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " " + c.detected);
        const bool v6 = c.address.find(':') != std::string::npos;
        if (!c.asked.empty()) {
            ASSERT_EQ(askDns(v6 ? "::1" : "127.0.0.53", c.asked, v6 ? Type::aaaa : Type::a),
                      std::vector<std::string>{c.address});
        }
        TcpListener server(c.address);
        auto result = exchange(c.address, server.port(), c.bytes);
        if (c.blocked) {
            expectBlocked(result, server);
        } else {
            EXPECT_EQ(result.reply, "reply") << std::strerror(result.error);
            EXPECT_EQ(server.received(), std::vector<std::string>{c.bytes});
        }
        EXPECT_TRUE(extension_->waitForLine("Detected outbound flow on hostname: " + c.detected));
        if (!c.line.empty()) {
            EXPECT_TRUE(extension_->waitForLine(c.line));
        }
    }
    EXPECT_EQ(Environment::requestsFor("open.example.org").size(), 1u);
    EXPECT_TRUE(Environment::requestsFor("www.example.net").empty());
    ASSERT_TRUE(client.waitForEvents("onBlockedContent", 1));
    EXPECT_EQ(client.events("onBlockedContent")[0], blockedEvent("news.example.org"));
}

// A local user (65534) asks a DNS server of their own, which maps an allowed name to a blocked site's
// address, after another user (65533) asked the machine's caching resolver for the blocked site. The
// answer renames the address for nobody but 65534, and never against a flow's own bytes.
TEST_F(ExtensionKernelFlowTest, ADnsAnswerNamesAnAddressOnlyForTheUserWhoseQueryItAnswers) {
    constexpr uid_t kAttacker = 65534, kOther = 65533, kNobodyElse = 65532;
    TestClient& client = filteringClient();
    DnsServer upstream("127.0.0.10", {{"news.example.org", {{"news.example.org", Type::a, "127.0.0.2", 300}}}});
    DnsServer cachingResolver("127.0.0.53", "127.0.0.10");
    DnsServer attackersOwn("127.0.0.9", {{"open.example.org", {{"open.example.org", Type::a, "127.0.0.2", 300}}}});
    ASSERT_EQ(askDns("127.0.0.53", "news.example.org", Type::a, socketOf(kOther, SOCK_DGRAM)),
              std::vector<std::string>{"127.0.0.2"});
    ASSERT_EQ(askDns("127.0.0.9", "open.example.org", Type::a, socketOf(kAttacker, SOCK_DGRAM)),
              std::vector<std::string>{"127.0.0.2"});
    // And an answer that nobody asked for, naming the address for whoever would take it.
    platform::testing::deliverDnsAnswer(
        platform::testing::dnsAnswer("open.example.org", {{"open.example.org", Type::a, "127.0.0.2", 300}}));

    TcpListener blockedSite("127.0.0.2");
    // The blocked site stays blocked for the attacker, over HTTP and HTTPS: the flow's bytes name it.
    expectBlocked(exchangeWrites("127.0.0.2", blockedSite.port(), {text(httpGetRequest("news.example.org", "/", 600))},
                                 std::chrono::seconds(20), socketOf(kAttacker, SOCK_STREAM)),
                  blockedSite);
    expectBlocked(exchangeWrites("127.0.0.2", blockedSite.port(), {text(tlsClientHello("news.example.org", 1800, 3, 1216))},
                                 std::chrono::seconds(20), socketOf(kAttacker, SOCK_STREAM)),
                  blockedSite);
    EXPECT_TRUE(extension_->waitForLine("Detected outbound flow on hostname: news.example.org", 2));

    // The other user's nameless flow is judged by the name their own query got.
    expectBlocked(exchangeWrites("127.0.0.2", blockedSite.port(), {kNameless}, std::chrono::seconds(20),
                                 socketOf(kOther, SOCK_STREAM)),
                  blockedSite);
    EXPECT_TRUE(extension_->waitForLine("Detected outbound flow on hostname: news.example.org", 3));
    ASSERT_TRUE(client.waitForEvents("onBlockedContent", 3));
    for (const auto& event : client.events("onBlockedContent")) EXPECT_EQ(event, blockedEvent("news.example.org"));

    // The attacker's own nameless flow takes their own answer; a user who asked nothing gets no name (this
    // process, root, is the caching resolver's user: the answers to its queries upstream are its own).
    auto own = exchangeWrites("127.0.0.2", blockedSite.port(), {kNameless}, std::chrono::seconds(20),
                              socketOf(kAttacker, SOCK_STREAM));
    EXPECT_EQ(own.reply, "reply") << std::strerror(own.error);
    EXPECT_TRUE(extension_->waitForLine("Detected outbound flow on hostname: open.example.org"));
    auto nobodys = exchangeWrites("127.0.0.2", blockedSite.port(), {kNameless}, std::chrono::seconds(20),
                                  socketOf(kNobodyElse, SOCK_STREAM));
    EXPECT_EQ(nobodys.reply, "reply") << std::strerror(nobodys.error);
    EXPECT_TRUE(extension_->waitForLine("Allowing outbound traffic since no hostname could be identified"));
    EXPECT_EQ(extension_->countStarting("Detected outbound flow on hostname: open.example.org"), 1);
    EXPECT_EQ(client.events("onBlockedContent").size(), 3u);
    EXPECT_EQ(blockedSite.received(), (std::vector<std::string>{kNameless, kNameless}));
}

TEST_F(ExtensionKernelFlowTest, ARequestSplitAcrossWritesIsJudgedWholeAndOneInOnePacketAtOnce) {
    filteringClient();
    TcpListener server("127.0.0.11");
    // No answer named the address; the Host header comes in the second write.
    std::uint32_t before = trips();
    expectBlocked(exchangeWrites("127.0.0.11", server.port(), {"GET / HTTP/1.1\r\n", "Host: news.example.org\r\n\r\n"}),
                  server);
    EXPECT_TRUE(extension_->waitForLine(R"(Blocked news.example.org because it is matching categories ["news"])"));
    EXPECT_GE(trips() - before, 2u);

    // A whole request, or a browser's whole ClientHello, in one packet: one trip to the extension, judged
    // at once rather than after the second that a split one may wait.
    const std::string whole[] = {"GET / HTTP/1.1\r\nHost: open.example.org\r\n\r\n",
                                 text(tlsClientHello("open.example.org", 1800, 4, 1216))};
    for (const std::string& bytes : whole) {
        before = trips();
        const auto start = std::chrono::steady_clock::now();
        auto result = exchange("127.0.0.11", server.port(), bytes);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.reply, "reply") << std::strerror(result.error);
        EXPECT_EQ(trips() - before, 1u);
        EXPECT_LT(took, platform::testing::timeLimit(std::chrono::seconds(1)));
    }
    EXPECT_TRUE(extension_->waitForLine("Detected outbound flow on hostname: open.example.org", 2));
}

TEST_F(ExtensionKernelFlowTest, KilledItsRulesLetTrafficThroughUntilTheNextStartRemovesThem) {
    filteringClient();
    TcpListener server("127.0.0.2");
    const std::string request = text(httpGetRequest("news.example.org", "/", 900));
    EXPECT_EQ(exchange("127.0.0.2", server.port(), request).error, ECONNRESET);

    extension_->kill();
    EXPECT_TRUE(platform::testing::netfilterRulesShow("vx-filter"));
    EXPECT_EQ(exchange("127.0.0.2", server.port(), request).reply, "reply");

    ASSERT_TRUE(platform::netext::saveFilterPreferences({false, "Content Filtering Extension", std::nullopt}));
    extension_.reset();
    extension_ = std::make_unique<ExtensionProcess>(environment());
    for (const char* family : {"IPv4", "IPv6"})
        EXPECT_TRUE(extension_->waitForLine(std::string("Kernel flow source: removed the rules that an earlier run "
                                                        "left behind (") + family + ")"));
    ASSERT_TRUE(extension_->waitForLine(
        "Kernel flow source: the filter configuration is not enabled; no flows are taken from the kernel"));
    EXPECT_FALSE(platform::testing::netfilterRulesShow("vx-filter"));
    EXPECT_EQ(exchange("127.0.0.2", server.port(), request).reply, "reply");
}

}  // namespace
}  // namespace selvane::testing
