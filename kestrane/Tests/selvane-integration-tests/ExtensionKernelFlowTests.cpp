// The running extension judging this machine's real connections: as root, in the test process's own
// network namespace, its kernel flow source takes the connections that test sockets make on loopback,
// names them by the DNS answers the namespace received, and the extension judges them against the local
// URL-status service, with a client connected that receives what a blocked flow reports.
#include <cerrno>
#include <chrono>
#include <cstring>

#include "kestrane/Sources/util/HostnameExtraction.h"
#include "kestrane/Tests/selvane-integration-tests/RunningExtension.h"
#include "kestrane/Tests/util-tests/PeekSamples.h"
#include "outside/url-status-service/UrlStatusServerEnvironment.h"
#include "platform/netext/FilterPreferences.h"
#include "platform/testing/LoopbackNetwork.h"
#include "platform/testing/NetworkNamespace.h"
#include "platform/testing/Packets.h"

namespace selvane::testing {
namespace {

using Environment = outside::url_status_service::UrlStatusServerEnvironment;
using Type = platform::testing::DnsRecord::Type;
using platform::testing::deliverDnsAnswer;
using platform::testing::dnsAnswer;
using platform::testing::exchange;
using platform::testing::TcpListener;

constexpr const char* kNews = R"({"status_code":0,"categories":["news"]})";

// Every key that is not listed gets the service's standard answer: no category.
[[maybe_unused]] ::testing::Environment* const urlStatusService =
    ::testing::AddGlobalTestEnvironment(new Environment({{"news.example.org", {200, kNews, 0, 0}}}));

const std::string kFilterNews =
    R"([{"commandName":"setBlockedCategories","payload":{"categories":["news"]}},)"
    R"({"commandName":"setWhitelistedDomains","payload":{"domains":["shop.example.org","*.example.net"]}},)"
    R"({"commandName":"startFiltering","payload":{}}])";

constexpr const char* kJudging =
    "Kernel flow source: judging the new outbound TCP flows of every interface (IPv4, IPv6) through netfilter "
    "queue 9";

platform::json::Value blockedEvent(const std::string& host) {
    return {{"callbackName", "onBlockedContent"}, {"payload", {{"url", host}, {"categories", {"news"}}}}};
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class ExtensionKernelFlowTest : public RunningExtension {
protected:
    void SetUp() override {
        if (const auto& why = platform::testing::netfilterQueueUnavailable())
            GTEST_SKIP() << "Not tested here: " << *why;
        // The test process's own system root, where the enabled configuration is saved.
        extraEnvironment_ = {"VX_KERNEL_FLOW_SOURCE=1", "VX_KERNEL_FLOW_QUEUE=9",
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
};

TEST_F(ExtensionKernelFlowTest, AClientHelloWhoseServerNameIsPastThePeekIsJudgedByTheNameItsAddressWasResolvedFor) {
    TestClient& client = filteringClient();
    // A browser's ClientHello of 1.8 KB: its post-quantum key share puts the server name past the 1000 bytes
    // that the filter peeks at, and nothing before it passes for a name.
    const auto hello = kestrane::util::tlsClientHello("news.example.org", 1800, 3, 1216);
    ASSERT_GT(text(hello).find("news.example.org"), 1000u);
    ASSERT_EQ(kestrane::util::extractString(std::span(hello).first(1000)), std::nullopt);

    deliverDnsAnswer(dnsAnswer("news.example.org", {{"news.example.org", Type::cname, "edge.cdn.example", 300},
                                                    {"edge.cdn.example", Type::a, "127.0.0.2", 300}}));
    TcpListener named("127.0.0.2");
    auto blocked = exchange("127.0.0.2", named.port(), text(hello));
    EXPECT_TRUE(blocked.connected);
    EXPECT_EQ(blocked.error, ECONNRESET) << std::strerror(blocked.error);
    EXPECT_TRUE(named.received().empty());
    EXPECT_TRUE(extension_->waitForLine("Detected outbound flow on hostname: news.example.org"));
    EXPECT_TRUE(extension_->waitForLine(R"(Blocked news.example.org because it is matching categories ["news"])"));
    ASSERT_TRUE(client.waitForEvents("onBlockedContent", 1));
    EXPECT_EQ(client.events("onBlockedContent")[0], blockedEvent("news.example.org"));
    // The look-up reached the service while the flow's verdict waited on it (else the wait would have run
    // out and let the flow through): the extension's own connection was not handed to itself.
    EXPECT_EQ(Environment::requestsFor("news.example.org").size(), 1u);
    EXPECT_EQ(extension_->countStarting("Detected outbound flow on hostname: "), 1);

    // No answer was seen for this address: the bytes alone name nothing, and the flow goes on.
    TcpListener unnamed("127.0.0.3");
    auto allowed = exchange("127.0.0.3", unnamed.port(), text(hello));
    EXPECT_EQ(allowed.reply, "reply");
    EXPECT_EQ(unnamed.received(), std::vector<std::string>{text(hello)});
    EXPECT_TRUE(extension_->waitForLine("Detected outbound flow on hostname: "));
    EXPECT_TRUE(extension_->waitForLine("Allowing outbound traffic since no hostname could be identified"));
    EXPECT_EQ(client.events("onBlockedContent").size(), 1u);
}

TEST_F(ExtensionKernelFlowTest, RealConnectionsAreJudgedByTheirNames) {
    TestClient& client = filteringClient();
    struct Case {
        std::string address;
        std::string answered;  // the name a DNS answer gave the address; empty: none seen
        std::string bytes;
        std::string detected;
        std::string line;  // empty: allowed after asking the service
        bool blocked = false;
    };
    const Case cases[] = {
        {"127.0.0.4", "www.example.net", text(kestrane::util::httpGetRequest("www.example.net", "/", 900)),
         "www.example.net", "Allowing outbound traffic since hostname is whitelisted as *.example.net"},
        // Named by its bytes.
        {"127.0.0.5", "", "GET / HTTP/1.1\r\nHost: shop.example.org\r\n\r\n", "shop.example.org",
         "Allowing outbound traffic since hostname is whitelisted as shop.example.org"},
        {"127.0.0.6", "printer._ipp._tcp.local", "IPP", "printer._ipp._tcp.local",
         "Allowing outbound traffic since hostname has suffix _tcp.local"},
        {"127.0.0.7", "open.example.org", text(kestrane::util::tlsClientHello("open.example.org", 600, 5)),
         "open.example.org", ""},
        {"::1", "news.example.org", text(kestrane::util::httpGetRequest("news.example.org", "/today", 900)),
         "news.example.org", R"(Blocked news.example.org because it is matching categories ["news"])", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " " + c.detected);
        const bool v6 = c.address.find(':') != std::string::npos;
        if (!c.answered.empty()) {
            deliverDnsAnswer(dnsAnswer(c.answered, {{c.answered, v6 ? Type::aaaa : Type::a, c.address, 60}}),
                             v6 ? "::1" : "127.0.0.1");
        }
        TcpListener server(c.address);
        auto result = exchange(c.address, server.port(), c.bytes);
        if (c.blocked) {
            EXPECT_EQ(result.error, ECONNRESET) << std::strerror(result.error);
            EXPECT_TRUE(server.received().empty());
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

TEST_F(ExtensionKernelFlowTest, KilledItsRulesLetTrafficThroughUntilTheNextStartRemovesThem) {
    filteringClient();
    deliverDnsAnswer(dnsAnswer("news.example.org", {{"news.example.org", Type::a, "127.0.0.2", 300}}));
    TcpListener server("127.0.0.2");
    const std::string request = text(kestrane::util::httpGetRequest("news.example.org", "/", 900));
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
