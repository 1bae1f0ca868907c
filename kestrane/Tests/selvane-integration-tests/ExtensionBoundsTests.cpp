// What the running extension holds back from what it is fed: a vendor answer past its size bound, more
// names than its verdict cache keeps, and control bytes of a flow's host name in its log.
#include "kestrane/Tests/selvane-integration-tests/RunningExtension.h"
#include "outside/url-status-service/UrlStatusServerEnvironment.h"

namespace selvane::testing {
namespace {

using Environment = outside::url_status_service::UrlStatusServerEnvironment;

const std::string kFilterNews =
    R"([{"commandName":"setBlockedCategories","payload":{"categories":["news"]}},)"
    R"({"commandName":"startFiltering","payload":{}}])";

class ExtensionBoundsTest : public RunningExtension {
protected:
    void startFiltering() {
        start();
        TestClient& client = connect();
        ASSERT_TRUE(executeAndWait(client.service(), kFilterNews));
    }
};

// The local service's answer for "huge.example" is 4 MiB and names a blocked category. It is not used, nor
// kept: every flow asks again, is allowed, and leaves a line; the memory stays where it was.
TEST_F(ExtensionBoundsTest, AVendorAnswerPastOneMebibyteIsNotUsedKeptOrHeld) {
    startFiltering();
    EXPECT_EQ(flow("blocked.example"), "drop");  // the session and the cache at work once
    const long before = residentBytes();
    ASSERT_GT(before, 0);
    const std::string line = "The URL-status answer for huge.example is larger than 1048576 bytes: it is not used";
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(flow("huge.example"), "allow");
        ASSERT_TRUE(extension_->waitForLine(line, i));
        EXPECT_EQ(Environment::requestsFor("huge.example").size(), static_cast<size_t>(i));
    }
    EXPECT_LT(residentBytes() - before, 8L << 20) << "before: " << before;
    // The filter still judges from its cache.
    EXPECT_EQ(flow("blocked.example"), "drop");
    EXPECT_EQ(Environment::requestsFor("blocked.example").size(), 1u);
}

// With room for three names, the least recently used one goes when a fourth comes, and is asked about again
// when it comes back; the bound is logged once.
TEST_F(ExtensionBoundsTest, TheVerdictCacheEvictsTheLeastRecentlyUsedNamePastItsBound) {
    extraEnvironment_ = {"VX_VERDICT_CACHE_NAMES=3"};
    startFiltering();
    struct Step {
        std::string host;
        size_t requestsAfter;  // for that host
    };
    const Step steps[] = {
        {"a.lru.example", 1}, {"b.lru.example", 1}, {"c.lru.example", 1},
        {"a.lru.example", 1},                          // used again: now the most recent
        {"d.lru.example", 1},                          // evicts b
        {"b.lru.example", 2},                          // asked again; evicts c
        {"a.lru.example", 1}, {"d.lru.example", 1},    // still kept
        {"c.lru.example", 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.host);
        EXPECT_EQ(flow(s.host), "allow");
        EXPECT_EQ(Environment::requestsFor(s.host).size(), s.requestsAfter);
    }
    EXPECT_EQ(extension_->count("The verdict cache holds its bound of 3 names: from now on the least recently used "
                                "are evicted, and asked about again when they come back"),
              1);
}

// A host name with control bytes: the log shows them escaped, the line feed as a continuation line, and no
// line of the log holds a control byte but the continuation's tab.
TEST_F(ExtensionBoundsTest, ControlBytesOfAHostNameShowAsEscapesAndTheEntryStaysOne) {
    startFiltering();
    const std::string host = std::string("evil\0\x1b[2J\r\n", 11) + "2026-12-17 00:00:00.000 Selvane[1:1] forged.example.org";
    EXPECT_EQ(flow(host), "allow");
    ASSERT_TRUE(extension_->waitForLine("Detected outbound flow on hostname: evil\\x00\\x1b[2J\\x0d"));
    ASSERT_TRUE(extension_->waitForLine("\t2026-12-17 00:00:00.000 Selvane[1:1] forged.example.org"));
    for (const auto& line : extension_->lines())
        for (char c : line.text)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\t') << line.text;
}

}  // namespace
}  // namespace selvane::testing
