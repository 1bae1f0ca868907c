// The content filter in-process: its verdicts and log lines against the local URL-status service, its
// start and stop, and how it follows the stored whitelist.
#include "kestrane/Sources/selvane/FilterDataProvider.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "kestrane/Sources/selvane/HostFilter.h"
#include "kestrane/Sources/selvane/Preferences.h"
#include "outside/url-status-service/UrlStatusServerEnvironment.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/netext/NEFilterSocketFlow.h"
#include "platform/netext/ProviderRegistry.h"
#include "platform/testing/HandOver.h"

namespace selvane {
namespace {

using namespace std::chrono_literals;
using namespace platform::netext;
using Environment = outside::url_status_service::UrlStatusServerEnvironment;
using Texts = std::vector<std::string>;

// An answer whose only category is "news". The state stored by setFiltering blocks "news", so each
// key given this answer is expected to be dropped.
constexpr const char* kNews = R"({"status_code":0,"categories":["news"]})";

// Every other key gets the service's standard answer: not blocked.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment({
    {"daily.example", {200, R"({"status_code":0,"categories":["sports","news","games"]})", 0, 0}},
    {"printer.local", {200, R"({"status_code":0,"categories":["games"]})", 0, 0}},
    {"https://news.example.org/today?x=1", {200, kNews, 0, 0}},
    {"blocked.example", {200, kNews, 0, 0}},
    {"slow.example", {200, kNews, 10.5, 0}},
}));

// A flow as the host presents it. It carries a URL, a remote host name, both or neither, plus the
// first outbound bytes. With neither name set, the host name can only come from the bytes.
struct Flow {
    std::optional<std::string> url;
    std::optional<std::string> remoteHostname;
    std::string bytes;
};

// A flow known only by its remote host name, with no URL and no bytes.
Flow host(std::string name) { return {std::nullopt, std::move(name), ""}; }
// A flow known only by its URL; the tests expect its host name to be taken from that URL.
Flow url(std::string text) { return {std::move(text), std::nullopt, ""}; }

class FilterDataProviderTest : public ::testing::Test {
protected:
    // Each test starts from the same stored state: filtering on, "news" and "games" blocked, and
    // an empty whitelist. The assertion stops the test early if the shared status server did not
    // come up.
    void SetUp() override {
        ASSERT_TRUE(Environment::server());
        setFiltering(true);
        Preferences::setWhitelistedDomains({});
    }

    // What a provider that the extension made would send to the clients, kept for events().
    FilterDataProvider::EventSender recordEvents() {
        // The provider may call the sender from another thread, so each push is taken under
        // mutex_.
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            events_.push_back(text);
        };
    }

    // Stores a state with the data store path, blocked categories "news" and "games", the given
    // filtering flag, and false as the last field. The lifecycle tests read that last field as
    // nativeServiceAvailable.
    static void setFiltering(bool on) {
        Preferences::setState(kestrane_api::EventOnStateChange("/secure/store", {"news", "games"}, on, false));
    }

    // Judges the flow as the host does and returns the verdict with the lines logged meanwhile, less the
    // store's own line for each read of the state.
    std::pair<std::string, Texts> judge(FilterDataProvider& provider, const Flow& flow) {
        // Collects every line logged while the capture is alive, so only this flow's lines are
        // returned.
        platform::log::Capture capture;
        NEFilterSocketFlow socketFlow(flow.url ? URL::fromString(*flow.url) : std::nullopt, flow.remoteHostname);
        // In the NetworkExtension API these arguments ask for no inbound data and up to 1000
        // outbound bytes. The real verdict therefore comes from handleOutboundData below.
        EXPECT_EQ(provider.handleNewFlow(socketFlow), NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 1000));
        // An empty bytes string gives an empty span, which is how the name-only flows are passed.
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(flow.bytes.data()), flow.bytes.size());
        // The verdict's text form is "allow" or "drop".
        std::string verdict(provider.handleOutboundData(socketFlow, 0, bytes).text());
        Texts lines;
        for (auto& l : capture.systemLines())
            if (l != "Some state already exists") lines.push_back(std::move(l));
        return {verdict, lines};
    }

    Texts events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The expected event is built as a JSON value and compared with the parsed text. Key order and
    // spacing in the sent text therefore do not matter.
    static platform::json::Value blockedEvent(const std::string& url, const Texts& categories) {
        platform::json::Value v = platform::json::Value::object();
        v["callbackName"] = "onBlockedContent";
        v["payload"] = {{"url", url}, {"categories", categories}};
        return v;
    }

    // The server lives for the whole process, so these counts include requests from earlier tests.
    // Tests either use keys that no other test asks for, or compare against a count taken first.
    static size_t requests(const std::string& key) { return Environment::requestsFor(key).size(); }

    // Guards events_, which the event sender may fill from the provider's threads.
    std::mutex mutex_;
    Texts events_;
};

// Every judged flow logs this line first when filtering is on. A flow with no name ends the line
// right after the colon.
const std::string kDetected = "Detected outbound flow on hostname: ";
// The whitelist entry that matched, wildcard or exact, is appended to this prefix.
const std::string kWhitelisted = "Allowing outbound traffic since hostname is whitelisted as ";

// Cases the provider allows on its own, before any request to the status service.
TEST_F(FilterDataProviderTest, AllowsWithoutAskingTheServiceBeforeTheVerdict) {
    struct Case {
        const char* name;
        Texts whitelist;
        Flow flow;
        Texts lines;
    };
    // Each case lists the whitelist in force, the flow, and the exact log lines expected.
    // "localhost" is logged as detected but still counts as having no usable host name.
    const Case cases[] = {
        {"local service", {}, host("printer._ipp._tcp.local"),
         {kDetected + "printer._ipp._tcp.local", "Allowing outbound traffic since hostname has suffix _tcp.local"}},
        {"reverse lookup", {}, host("4.3.2.1.in-addr.arpa"),
         {kDetected + "4.3.2.1.in-addr.arpa", "Allowing outbound traffic since hostname has suffix in-addr.arpa"}},
        {"localhost", {}, url("http://localhost:8080/blocked"),
         {kDetected + "localhost", "Allowing outbound traffic since no hostname could be identified"}},
        {"no name at all", {}, {std::nullopt, std::nullopt, "\x16\x03\x01 no name here"},
         {kDetected, "Allowing outbound traffic since no hostname could be identified"}},
        {"whitelisted exactly", {"shop.example.org", "other.example"}, host("shop.example.org"),
         {kDetected + "shop.example.org", kWhitelisted + "shop.example.org"}},
        {"whitelisted by wildcard", {"*.example.org"}, host("shop.example.org"),
         {kDetected + "shop.example.org", kWhitelisted + "*.example.org"}},
        // The whitelist is matched by the host name, also for a flow that has a URL.
        {"whitelisted URL flow", {"*.example.org"}, url("https://news.example.org/today?x=1"),
         {kDetected + "news.example.org", kWhitelisted + "*.example.org"}},
    };
    // A new provider is built after each whitelist is stored. The lifecycle test below shows a
    // provider that has not been started keeps the whitelist it read when it was made.
    for (const Case& c : cases) {
        Preferences::setWhitelistedDomains(c.whitelist);
        FilterDataProvider provider(recordEvents());
        auto [verdict, lines] = judge(provider, c.flow);
        EXPECT_EQ(verdict, "allow") << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
    }
    // No case reached the service, and no blocked event was sent.
    EXPECT_EQ(Environment::server()->requests().size(), 0u);
    EXPECT_TRUE(events().empty());
}

// Names that only look like a whitelist entry. The first differs only in letter case. A wildcard
// covers neither the bare domain nor two levels below it. An entry that appears as a prefix of a
// longer name does not match. A "%" in the name is not treated specially.
TEST_F(FilterDataProviderTest, NamesThatAreNotWhitelistedOrLocalServicesGoOnToTheVerdict) {
    struct Case {
        Texts whitelist;
        std::string host;
    };
    const Case cases[] = {
        {{"shop.example.org"}, "Shop.Example.org"},
        {{"*.example.org"}, "example.org"},
        {{"*.example.org"}, "a.shop.example.org"},
        {{"shop.example.org"}, "shop.example.org.evil.example"},
        {{"*.example.org"}, "50%off.example"},
    };
    for (const Case& c : cases) {
        Preferences::setWhitelistedDomains(c.whitelist);
        FilterDataProvider provider(recordEvents());
        // Unknown keys get the service's standard not-blocked answer, so each of these flows is
        // allowed after one request.
        auto [verdict, lines] = judge(provider, host(c.host));
        EXPECT_EQ(verdict, "allow") << c.host;
        EXPECT_EQ(lines, Texts{kDetected + c.host}) << c.host;
        // Each name is sent to the service exactly once.
        EXPECT_EQ(requests(c.host), 1u) << c.host;
    }

    // A name under .local that is no local service is judged like any other.
    FilterDataProvider provider(recordEvents());
    // ".local" alone is not a local-service suffix. This name gets the "games" answer, which is
    // blocked, so the flow is dropped.
    auto [verdict, lines] = judge(provider, host("printer.local"));
    EXPECT_EQ(verdict, "drop");
    EXPECT_EQ(lines, (Texts{kDetected + "printer.local",
                            R"(Blocked printer.local because it is matching categories ["games"])"}));
}

// A flow with no URL and no host name; its name is read from the Host header in the bytes.
TEST_F(FilterDataProviderTest, ABlockedFlowIsLoggedReportedOnceAndDropped) {
    FilterDataProvider provider(recordEvents());
    const Flow request{std::nullopt, std::nullopt, "GET / HTTP/1.1\r\nHost: daily.example\r\n\r\n"};
    auto [verdict, lines] = judge(provider, request);
    EXPECT_EQ(verdict, "drop");
    // The answer lists "sports", "news" and "games". Only the blocked ones, "news" and "games",
    // appear in the log line and in the event.
    EXPECT_EQ(lines, (Texts{kDetected + "daily.example",
                            R"(Blocked daily.example because it is matching categories ["news", "games"])"}));
    Texts sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(platform::json::parse(sent[0]), blockedEvent("daily.example", {"news", "games"}));
}

// A flow that has a URL is looked up in the service by its full URL text. The log and the event
// use only the host name.
TEST_F(FilterDataProviderTest, AUrlFlowIsJudgedByItsUrlAndReportedByItsHostName) {
    FilterDataProvider provider(recordEvents());
    auto [verdict, lines] = judge(provider, url("https://news.example.org/today?x=1"));
    EXPECT_EQ(verdict, "drop");
    EXPECT_EQ(lines, (Texts{kDetected + "news.example.org",
                            R"(Blocked news.example.org because it is matching categories ["news"])"}));
    EXPECT_EQ(requests("https://news.example.org/today?x=1"), 1u);
    // The host name alone was never asked, which proves the URL was the lookup key.
    EXPECT_EQ(requests("news.example.org"), 0u);
    Texts sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(platform::json::parse(sent[0]), blockedEvent("news.example.org", {"news"}));
}

// A provider built with no event sender.
TEST_F(FilterDataProviderTest, WithoutAnEventSenderABlockedFlowIsStillLoggedAndDropped) {
    FilterDataProvider provider;
    // With no sender, the provider still blocks and logs as usual.
    auto [verdict, lines] = judge(provider, host("blocked.example"));
    EXPECT_EQ(verdict, "drop");
    EXPECT_EQ(lines.back(), R"(Blocked blocked.example because it is matching categories ["news"])");
    EXPECT_TRUE(events().empty());
}

// With filtering off, the provider allows every flow without logging or asking the service. This
// holds even for names it would otherwise block or allow by suffix.
TEST_F(FilterDataProviderTest, WithFilteringOffEveryFlowIsAllowedAndNothingIsLogged) {
    setFiltering(false);
    // Taken first because earlier tests may already have asked for this key.
    const size_t asked = requests("blocked.example");
    FilterDataProvider provider(recordEvents());
    for (const Flow& flow : {host("blocked.example"), host("printer._ipp._tcp.local"), url("http://localhost/")}) {
        auto [verdict, lines] = judge(provider, flow);
        EXPECT_EQ(verdict, "allow");
        EXPECT_EQ(lines, Texts{});
    }
    EXPECT_EQ(requests("blocked.example"), asked);

    // Each flow reads the stored flag afresh.
    setFiltering(true);
    // The same provider, unchanged, drops the flow once the flag is on again.
    EXPECT_EQ(judge(provider, host("blocked.example")).first, "drop");
}

// The service holds this answer back by 10.5 seconds. The provider waits at most about ten seconds
// and then allows the flow, yet it still keeps the late answer.
TEST_F(FilterDataProviderTest, AVerdictLaterThanTenSecondsAllowsTheFlowAndStillFillsTheCache) {
    FilterDataProvider provider(recordEvents());
    // The verdict cache is shared by the whole process and already holds other tests' entries, so
    // the test compares against this count.
    const size_t cached = HostFilter::shared().entryCount();
    auto started = std::chrono::steady_clock::now();
    auto [verdict, lines] = judge(provider, host("slow.example"));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(verdict, "allow");
    EXPECT_EQ(lines, Texts{kDetected + "slow.example"});
    EXPECT_GE(waited, 10s);
    EXPECT_TRUE(events().empty());

    // No event tells when the late answer is stored, so look until a deadline.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls every 20 ms, for up to 20 seconds, until the late answer adds its entry.
    while (HostFilter::shared().entryCount() == cached && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(HostFilter::shared().entryCount(), cached + 1);

    started = std::chrono::steady_clock::now();
    // The second flow is judged from the cache: fast, dropped for "news", and with no second
    // request.
    auto [again, againLines] = judge(provider, host("slow.example"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(again, "drop");
    EXPECT_EQ(againLines.back(), R"(Blocked slow.example because it is matching categories ["news"])");
    EXPECT_EQ(requests("slow.example"), 1u);
}

// Adds helpers that start and stop a provider and build the state expected while filtering is on.
class FilterDataProviderLifecycle : public FilterDataProviderTest {
protected:
    // Starts the provider and returns the error its completion reported, or nullopt. It also
    // checks that the state was marked available before the completion arrived.
    static std::optional<platform::foundation::NSError> start(FilterDataProvider& provider) {
        platform::testing::HandOver<std::optional<platform::foundation::NSError>> done;
        provider.startFilter(done.giver());
        // The state is stored without waiting for the settings.
        EXPECT_TRUE(Preferences::state().payload.nativeServiceAvailable);
        // Waits for the completion handed over from another thread; the label names the wait if it
        // fails.
        return done.valueWithin("the start's completion");
    }

    // True only if stopFilter ran its completion before returning.
    static bool stop(FilterDataProvider& provider) {
        bool completed = false;
        provider.stopFilter(NEProviderStopReason::userInitiated, [&] { completed = true; });
        return completed;
    }

    // The state setFiltering(true) would store, with nativeServiceAvailable set to the given
    // value.
    static kestrane_api::EventOnStateChange stored(bool available) {
        kestrane_api::EventOnStateChange state("/secure/store", {"news", "games"}, true, available);
        return state;
    }
};

// A successful start logs first, marks the service available, and applies settings with exactly
// one rule. Stopping then marks the service unavailable.
TEST_F(FilterDataProviderLifecycle, StartAppliesOneOutboundRuleAndMarksTheServiceAvailable) {
    FilterDataProvider provider(recordEvents());
    platform::log::Capture capture;
    EXPECT_EQ(start(provider), std::nullopt);
    EXPECT_EQ(capture.systemLines().front(), "Starting Filtering");
    EXPECT_EQ(Preferences::state(), stored(true));

    auto settings = provider.appliedSettings();
    ASSERT_TRUE(settings);
    ASSERT_EQ(settings->rules.size(), 1u);
    const NEFilterRule& rule = settings->rules[0];
    // The enum fields are compared as plain integers. The rule names no remote or local network
    // and uses prefix lengths of 0.
    EXPECT_EQ(static_cast<int>(rule.action), 3);
    EXPECT_EQ(rule.networkRule.remoteNetwork, std::nullopt);
    EXPECT_EQ(rule.networkRule.remotePrefix, 0u);
    EXPECT_EQ(rule.networkRule.localNetwork, std::nullopt);
    EXPECT_EQ(rule.networkRule.localPrefix, 0u);
    EXPECT_EQ(static_cast<int>(rule.networkRule.protocol), 0);
    EXPECT_EQ(static_cast<int>(rule.networkRule.direction), 2);
    EXPECT_EQ(static_cast<int>(settings->defaultAction), 1);

    // Stop completes before it returns.
    EXPECT_TRUE(stop(provider));
    EXPECT_EQ(Preferences::state(), stored(false));
}

// A start whose settings are refused still marks the service available. It hands the same error to
// the completion and logs the error's description.
TEST_F(FilterDataProviderLifecycle, AFailedApplyIsLoggedAndReportedWhileTheServiceIsStillMarkedAvailable) {
    FilterDataProvider provider(recordEvents());
    const platform::foundation::NSError refusal{"NEFilterErrorDomain", 1, "100% invalid configuration"};
    // Makes the provider's following applies of settings fail with this error.
    provider.refuseApplies(refusal);
    platform::log::Capture capture;
    EXPECT_EQ(start(provider), refusal);
    // The failure line may be written after the completion returns, so the test waits for it.
    EXPECT_TRUE(capture.waitForSystemLine("Tarlo Pimsey: Failed to apply filter settings: 100% invalid configuration"));
    EXPECT_EQ(Preferences::state(), stored(true));
}

// Only between start and stop does the provider pick up whitelist changes from the stored
// preferences.
TEST_F(FilterDataProviderLifecycle, WhileStartedTheProviderFollowsTheStoredWhitelist) {
    Preferences::setWhitelistedDomains({"first.example"});
    FilterDataProvider provider(recordEvents());
    using Set = std::unordered_set<std::string>;

    // Not yet observing: a change before the start is not seen.
    Preferences::setWhitelistedDomains({"early.example"});
    // Before start, the set is still the one read at construction.
    EXPECT_EQ(provider.applicationWhitelistDomains(), Set{"first.example"});

    start(provider);
    Preferences::setWhitelistedDomains({"shop.example.org", "*.example.com", "shop.example.org"});
    // The stored list is turned into a set, so the repeated entry appears once.
    EXPECT_EQ(provider.applicationWhitelistDomains(), (Set{"shop.example.org", "*.example.com"}));
    EXPECT_EQ(judge(provider, host("shop.example.org")).second.back(), kWhitelisted + "shop.example.org");

    // A removed key and a text that does not decode leave the set as it was.
    Preferences::sharedUserDefaults().removeObject(Preferences::kWhitelistedDomainsKey);
    EXPECT_EQ(provider.applicationWhitelistDomains(), (Set{"shop.example.org", "*.example.com"}));
    // Three texts that are not a list of strings: cut-off JSON, an object, and an array of
    // numbers. Each is rejected with a log line, and the set is kept.
    for (const char* text : {"[\"a.example\",", "{\"a\":1}", "[1,2]"}) {
        platform::log::Capture capture;
        Preferences::sharedUserDefaults().set(text, Preferences::kWhitelistedDomainsKey);
        EXPECT_EQ(provider.applicationWhitelistDomains(), (Set{"shop.example.org", "*.example.com"})) << text;
        const std::string line = "The whitelisted domains could not be read, keeping the whitelist as it was: ";
        // A wait of 0 ms means the line must already be logged by the time the set is read.
        EXPECT_TRUE(capture.waitFor([&](const platform::log::Line& l) { return l.text.starts_with(line); }, 0ms))
            << text;
    }

    // After stop, changes to the stored whitelist are no longer seen.
    EXPECT_TRUE(stop(provider));
    Preferences::setWhitelistedDomains({"late.example"});
    EXPECT_EQ(provider.applicationWhitelistDomains(), (Set{"shop.example.org", "*.example.com"}));
}

// Flows judged while another thread keeps replacing the whitelist must each see an old or a new
// whole list.
TEST_F(FilterDataProviderLifecycle, FlowsSeeAWholeWhitelistWhileItIsReplaced) {
    Preferences::setWhitelistedDomains({"*.example"});
    FilterDataProvider provider(recordEvents());
    start(provider);
    // Both whitelists allow the flow; a flow that saw half of a swap would reach the service.
    std::atomic<bool> done{false};
    // Each write alternates between two whitelists. "*.example" and the exact entry "swap.example"
    // both match the flow.
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i)
            Preferences::setWhitelistedDomains(i % 2 ? Texts{"swap.example", "x.example"} : Texts{"*.example"});
        done = true;
    });
    int judged = 0;
    // Judges at least once, and keeps judging until the writer has finished all 200 writes.
    while (!done || judged == 0) {
        EXPECT_EQ(judge(provider, host("swap.example")).first, "allow");
        ++judged;
    }
    writer.join();
    // No flow fell through to the service, so none saw an empty or partial whitelist.
    EXPECT_EQ(requests("swap.example"), 0u);
    stop(provider);
}

// Before registration, the name makes no provider. Registering twice is accepted, and afterwards
// the name makes a FilterDataProvider.
TEST(FilterDataProviderClass, IsRegisteredUnderTheNameTheInfoPlistGives) {
    EXPECT_EQ(makeProvider("FilterDataProvider"), nullptr);
    FilterDataProvider::registerProviderClass();
    FilterDataProvider::registerProviderClass();
    auto provider = makeProvider("FilterDataProvider");
    EXPECT_NE(dynamic_cast<FilterDataProvider*>(provider.get()), nullptr);
}

}  // namespace
}  // namespace selvane
