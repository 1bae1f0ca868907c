// Flows handed to the running extension through its flow source, judged by its filter against the local
// URL-status service, with clients connected that receive what a blocked flow reports.
#include <chrono>

#include "kestrane/Tests/selvane-integration-tests/RunningExtension.h"
#include "outside/url-status-service/UrlStatusServerEnvironment.h"

namespace selvane::testing {
namespace {

using namespace std::chrono_literals;
using Environment = outside::url_status_service::UrlStatusServerEnvironment;

const std::string kFilterNews =
    R"([{"commandName":"setBlockedCategories","payload":{"categories":["news"]}},)"
    R"({"commandName":"setWhitelistedDomains","payload":{"domains":["shop.example.org","*.example.net"]}},)"
    R"({"commandName":"startFiltering","payload":{}}])";

platform::json::Value blockedEvent(const std::string& host) {
    return {{"callbackName", "onBlockedContent"}, {"payload", {{"url", host}, {"categories", {"news"}}}}};
}

class ExtensionFlowTest : public RunningExtension {};

TEST_F(ExtensionFlowTest, FlowsGetTheFiltersVerdictsAndABlockedOneIsReportedOnceToEveryClient) {
    start();
    TestClient& a = connect();
    TestClient& b = connect();

    // Filtering is off until a client starts it: not even a blocked name is looked up.
    EXPECT_EQ(flow("blocked.example"), "allow");
    EXPECT_TRUE(Environment::requestsFor("blocked.example").empty());

    ASSERT_TRUE(executeAndWait(a.service(), kFilterNews));
    struct Case {
        std::string host;
        std::string detected;
        std::string line;
    };
    const Case allowedUnasked[] = {
        {"printer._ipp._tcp.local", "printer._ipp._tcp.local",
         "Allowing outbound traffic since hostname has suffix _tcp.local"},
        {"4.3.2.1.in-addr.arpa", "4.3.2.1.in-addr.arpa",
         "Allowing outbound traffic since hostname has suffix in-addr.arpa"},
        // A name without a dot is no host name.
        {"intranet", "", "Allowing outbound traffic since no hostname could be identified"},
        {"shop.example.org", "shop.example.org",
         "Allowing outbound traffic since hostname is whitelisted as shop.example.org"},
        {"www.example.net", "www.example.net",
         "Allowing outbound traffic since hostname is whitelisted as *.example.net"},
    };
    for (const Case& c : allowedUnasked) {
        const auto before = extension_->lines().size();
        EXPECT_EQ(flow(c.host), "allow") << c.host;
        ASSERT_TRUE(extension_->waitForLine(c.line)) << c.host;
        // What the filter logged for this flow, less the store's line for its read of the state.
        auto lines = extension_->lines();
        pid_t filter = 0;
        for (auto i = before; i < lines.size(); ++i)
            if (lines[i].text == c.line) filter = lines[i].thread;
        std::vector<std::string> logged;
        for (auto i = before; i < lines.size(); ++i)
            if (lines[i].thread == filter && lines[i].text != "Some state already exists")
                logged.push_back(lines[i].text);
        EXPECT_EQ(logged, (std::vector<std::string>{"Detected outbound flow on hostname: " + c.detected, c.line}));
        EXPECT_TRUE(Environment::requestsFor(c.host).empty()) << c.host;
    }
    // Neither exact nor wildcard: asked, and the service names no blocked category.
    EXPECT_EQ(flow("example.net"), "allow");
    EXPECT_EQ(Environment::requestsFor("example.net").size(), 1u);

    EXPECT_EQ(flow("blocked.example"), "drop");
    EXPECT_TRUE(extension_->waitForLine(R"(Blocked blocked.example because it is matching categories ["news"])"));
    for (TestClient* c : {&a, &b}) {
        ASSERT_TRUE(c->waitForEvents("onBlockedContent", 1));
        EXPECT_EQ(c->events("onBlockedContent")[0], blockedEvent("blocked.example"));
    }
    // The second time it comes from the cache, and is reported again, once to each.
    EXPECT_EQ(flow("blocked.example"), "drop");
    EXPECT_EQ(Environment::requestsFor("blocked.example").size(), 1u);
    for (TestClient* c : {&a, &b}) ASSERT_TRUE(c->waitForEvents("onBlockedContent", 2));
    // Two state changes of the commands and two blocked flows, to each client.
    ASSERT_TRUE(extension_->waitForLineStarting("Client ", 2 * (2 + 2)));
    for (TestClient* c : {&a, &b}) EXPECT_EQ(c->events("onBlockedContent").size(), 2u);
}

// Flows sent together without waiting for each verdict get the verdicts that they get one at a time, each
// named by its request id; the vendor is asked once per name, and a single flow on the same connection is
// answered after them.
TEST_F(ExtensionFlowTest, PipelinedFlowsGetTheVerdictsOfSingleOnes) {
    start();
    TestClient& client = connect();
    ASSERT_TRUE(executeAndWait(client.service(), kFilterNews));
    const std::pair<std::string, std::string> verdicts[] = {
        {"blocked.example", "drop"}, {"shop.example.org", "allow"}, {"intranet", "allow"}, {"example.net", "allow"}};
    std::vector<platform::netext::FlowMessage> flows;
    std::vector<std::string> expected;
    for (int round = 0; round < 50; ++round) {
        for (const auto& [host, verdict] : verdicts) {
            platform::netext::FlowMessage message;
            message.remoteHostname = host;
            flows.push_back(message);
            expected.push_back(verdict);
        }
    }
    // The service is the test binary's: other cases asked it too.
    const auto askedBefore = [](const std::string& host) { return Environment::requestsFor(host).size(); };
    const std::size_t blockedAsked = askedBefore("blocked.example"), otherAsked = askedBefore("example.net");
    std::string error;
    auto pipelining = platform::netext::FlowSourceClient::connect(flowSocket(), &error);
    ASSERT_TRUE(pipelining) << error;
    platform::netext::FlowSourceClient::Verdicts got = pipelining->askPipelined(flows);
    EXPECT_EQ(got.why, std::nullopt);
    EXPECT_EQ(got.answers, expected);
    EXPECT_EQ(Environment::requestsFor("blocked.example").size(), blockedAsked + 1);
    EXPECT_EQ(Environment::requestsFor("example.net").size(), otherAsked + 1);
    platform::netext::FlowMessage single;
    single.remoteHostname = "blocked.example";
    EXPECT_EQ(pipelining->send(single), "drop");
    ASSERT_TRUE(client.waitForEvents("onBlockedContent", 51));
}

TEST_F(ExtensionFlowTest, AVendorAnswerLaterThanTenSecondsAllowsTheFlowAndIsCachedForTheNextOne) {
    start();
    TestClient& client = connect();
    ASSERT_TRUE(executeAndWait(client.service(), kFilterNews));

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(flow("slow.example"), "allow");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);

    // The probe's answer leaves the service half a second or more after the slow one, and the extension
    // handles answers one at a time in the order they come: once the probe is judged, the slow answer is
    // in the cache.
    EXPECT_EQ(flow("probe.example"), "drop");

    started = std::chrono::steady_clock::now();
    EXPECT_EQ(flow("slow.example"), "drop");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(Environment::requestsFor("slow.example").size(), 1u);
    ASSERT_TRUE(client.waitForEvents("onBlockedContent", 2));
    auto reports = client.events("onBlockedContent");
    EXPECT_TRUE(reports[0] == blockedEvent("slow.example") || reports[1] == blockedEvent("slow.example"));
}

}  // namespace
}  // namespace selvane::testing
