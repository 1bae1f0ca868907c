// The verdict cache against the local URL-status service.
#include "kestrane/Sources/selvane/HostFilter.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kestrane/Sources/selvane/Preferences.h"
#include "outside/url-status-service/UrlStatusServerEnvironment.h"

namespace selvane {
namespace {

using namespace std::chrono_literals;
using Environment = outside::url_status_service::UrlStatusServerEnvironment;
using Texts = std::vector<std::string>;

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment({
    {"news.example", {200, R"({"status_code":0,"categories":["news"]})", 0, 0}},
    {"rejudged.example", {200, R"({"status_code":0,"categories":["news"]})", 0, 0}},
    {"Mixed.example", {200, R"({"status_code":0,"categories":["games"]})", 0, 0}},
    {"mixed.example", {200, R"({"status_code":0,"categories":["games"]})", 0, 0}},
    {"https://shop.example.org/cart?id=1", {200, R"({"status_code":1,"status_message":"shopping"})", 0, 0}},
    {"shop.example.org", {200, R"({"status_code":0,"categories":["shopping"]})", 0, 0}},
    {"broken.example", {500, R"({"status_code":0,"categories":["news"]})", 0, 0}},
    {"notjson.example", {200, "nope", 0, 0}},
    {"twice.example", {200, R"({"status_code":0,"categories":["news"]})", 0, 2}},
}));

// thread and beforeReturn record where and when the completion ran, and the tests check them
// separately.
struct Verdict {
    bool blocked = false;
    std::optional<Texts> categories;
    std::thread::id thread;
    bool beforeReturn = false;
    // Compares only the judgement, so expected values built by verdict() can be used with
    // EXPECT_EQ.
    bool operator==(const Verdict& o) const { return blocked == o.blocked && categories == o.categories; }
};

Verdict verdict(bool blocked, std::optional<Texts> categories) {
    Verdict v;
    v.blocked = blocked;
    v.categories = std::move(categories);
    return v;
}

class HostFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Environment::server());
        // The shared cache outlives the case, so the count at the start is the baseline for
        // entriesAdded.
        entriesBefore_ = HostFilter::shared().entryCount();
    }

    // The cache is the process's one, so a case counts the entries it added; each case asks about keys of its own.
    size_t entriesAdded() const { return HostFilter::shared().entryCount() - entriesBefore_; }

    // The cache judges against whatever list this sets at the time of each check, not the list in
    // force when the answer was cached.
    static void block(const Texts& categories) {
        Preferences::setState(kestrane_api::EventOnStateChange("", categories, true, true));
    }

    // Checks the key and waits for its completion.
    static Verdict check(const std::string& key) {
        // Both are shared with the completion, which may run on another thread after check() has
        // returned or even after its wait timed out, so they must outlive this frame.
        auto promise = std::make_shared<std::promise<Verdict>>();
        auto returned = std::make_shared<std::atomic<bool>>(false);
        HostFilter::shared().check(key, [promise, returned](bool blocked, std::optional<Texts> categories) {
            Verdict v = verdict(blocked, std::move(categories));
            v.thread = std::this_thread::get_id();
            // returned is set only once check() has returned, so true here means the completion
            // ran inside the call; it is atomic because the completion may run on the client's
            // thread.
            v.beforeReturn = !*returned;
            promise->set_value(std::move(v));
        });
        *returned = true;
        auto f = promise->get_future();
        // On timeout a default Verdict, unblocked with no categories, is returned after recording
        // the failure, so later expectations still run.
        if (f.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "no verdict for " << key;
            return {};
        }
        return f.get();
    }

    static size_t requests(const std::string& key) { return Environment::requestsFor(key).size(); }

private:
    size_t entriesBefore_ = 0;
};

// The first check misses and asks the server; the next three are hits answered synchronously on
// the calling thread, without another request.
TEST_F(HostFilterTest, OneRequestPerKeyThenHitsAnsweredBeforeCheckReturns) {
    block({"news"});
    Verdict first = check("news.example");
    EXPECT_EQ(first, verdict(true, Texts{"news"}));
    // A miss is answered on the client's thread; whether before or after check() returned is not the point.
    EXPECT_NE(first.thread, std::this_thread::get_id());
    EXPECT_EQ(requests("news.example"), 1u);

    for (int i = 0; i < 3; ++i) {
        Verdict hit = check("news.example");
        EXPECT_EQ(hit, verdict(true, Texts{"news"}));
        EXPECT_TRUE(hit.beforeReturn);
        EXPECT_EQ(hit.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(requests("news.example"), 1u);
    EXPECT_EQ(entriesAdded(), 1u);
}

TEST_F(HostFilterTest, ACachedAnswerIsJudgedAgainAgainstTheCurrentBlockedList) {
    block({"sports"});
    // With only "sports" blocked, the "news" answer judges as not blocked and comes with no
    // categories.
    EXPECT_EQ(check("rejudged.example"), verdict(false, std::nullopt));
    block({"news", "sports"});
    Verdict now = check("rejudged.example");
    EXPECT_EQ(now, verdict(true, Texts{"news"}));
    EXPECT_TRUE(now.beforeReturn);
    block({});
    EXPECT_EQ(check("rejudged.example"), verdict(false, std::nullopt));
    // All three judgements came from the single cached answer.
    EXPECT_EQ(requests("rejudged.example"), 1u);
}

// A 500 status and an unparsable body both end as unblocked with no categories, and neither is
// cached. The second check therefore misses again, completes off the calling thread and makes the
// server's count 2.
TEST_F(HostFilterTest, VendorFailuresAreNotCachedAndAskedAgain) {
    block({"news"});
    for (const std::string key : {"broken.example", "notjson.example"}) {
        EXPECT_EQ(check(key), verdict(false, std::nullopt)) << key;
        Verdict again = check(key);
        EXPECT_EQ(again, verdict(false, std::nullopt)) << key;
        EXPECT_NE(again.thread, std::this_thread::get_id()) << key;
        EXPECT_EQ(requests(key), 2u) << key;
    }
    EXPECT_EQ(entriesAdded(), 0u);
}

// Keys are compared exactly: case differs, and a URL is not reduced to its host, giving four
// separate entries and four requests.
TEST_F(HostFilterTest, KeysDifferingInCaseAndAUrlAndItsHostAreSeparateEntries) {
    block({"shopping"});
    check("Mixed.example");
    check("mixed.example");
    EXPECT_EQ(requests("Mixed.example"), 1u);
    EXPECT_EQ(requests("mixed.example"), 1u);
    // The URL's answer blocks through its status message, the host name's through its categories.
    EXPECT_EQ(check("https://shop.example.org/cart?id=1"), verdict(true, Texts{"shopping"}));
    EXPECT_EQ(check("shop.example.org"), verdict(true, Texts{"shopping"}));
    EXPECT_EQ(requests("https://shop.example.org/cart?id=1"), 1u);
    EXPECT_EQ(requests("shop.example.org"), 1u);
    EXPECT_EQ(entriesAdded(), 4u);
}

// Both answers must still be stored as one entry, and a later check is a synchronous hit.
TEST_F(HostFilterTest, TwoConcurrentMissesAreBothRequestedAndLeaveOneEntry) {
    block({"news"});
    // The server holds both answers until both requests wait, so both checks surely missed.
    auto a = std::async(std::launch::async, [] { return check("twice.example"); });
    auto b = std::async(std::launch::async, [] { return check("twice.example"); });
    EXPECT_EQ(a.get(), verdict(true, Texts{"news"}));
    EXPECT_EQ(b.get(), verdict(true, Texts{"news"}));
    EXPECT_EQ(requests("twice.example"), 2u);
    EXPECT_EQ(entriesAdded(), 1u);
    EXPECT_TRUE(check("twice.example").beforeReturn);
}

}  // namespace
}  // namespace selvane
