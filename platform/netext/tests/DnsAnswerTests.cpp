#include "platform/netext/DnsAnswer.h"

#include <gtest/gtest.h>

#include "platform/netext/DnsNameCache.h"
#include "platform/testing/Packets.h"

namespace platform::netext {
namespace {

using testing::dnsAnswer;
using Record = testing::DnsRecord;
using Type = testing::DnsRecord::Type;

ResolvedAddress resolved(const std::string& address, const std::string& name, std::uint32_t ttl) {
    return {*IpAddress::fromText(address), name, ttl};
}

TEST(DnsAnswer, AddressesAreNamedByTheQuestionThroughTheCnameChain) {
    auto answer = dnsAnswer("WWW.News.Example.org",
                            {
                                {"WWW.News.Example.org", Type::cname, "edge.cdn.example.net", 300},
                                {"edge.cdn.example.net", Type::cname, "a1.cdn.example.net", 60},
                                {"a1.cdn.example.net", Type::a, "192.0.2.7", 120},
                                {"a1.cdn.example.net", Type::aaaa, "2001:db8::7", 20},
                                // Off the chain: names nothing.
                                {"tracker.example.com", Type::a, "198.51.100.1", 300},
                                {"a1.cdn.example.net", Type::txt, "v=1", 300},
                            });
    EXPECT_EQ(parseDnsAnswer(answer), (std::vector<ResolvedAddress>{
                                          resolved("192.0.2.7", "www.news.example.org", 60),
                                          resolved("2001:db8::7", "www.news.example.org", 20),
                                      }));
}

TEST(DnsAnswer, WhatIsNoUsableAnswerGivesNothing) {
    auto good = dnsAnswer("shop.example.org", {{"shop.example.org", Type::a, "192.0.2.1", 30}});
    ASSERT_EQ(parseDnsAnswer(good).size(), 1u);

    auto query = good;
    query[2] &= 0x7f;  // not a response
    auto refused = dnsAnswer("shop.example.org", {{"shop.example.org", Type::a, "192.0.2.1", 30}}, 5);
    auto loop = good;
    // The question's name made a pointer to itself.
    loop[12] = 0xc0, loop[13] = 12;
    auto forward = good;
    forward[12] = 0xc0, forward[13] = 40;
    auto control = dnsAnswer("shop\x01.example.org", {{"shop\x01.example.org", Type::a, "192.0.2.1", 30}});
    auto cnameLoop = dnsAnswer("a.example.org", {{"a.example.org", Type::cname, "b.example.org", 30},
                                                 {"b.example.org", Type::cname, "a.example.org", 30}});
    const std::vector<std::uint8_t> cases[] = {
        {}, std::vector<std::uint8_t>(good.begin(), good.begin() + 11), query, refused, loop, forward, control,
        cnameLoop,
    };
    for (const auto& c : cases) EXPECT_TRUE(parseDnsAnswer(c).empty()) << c.size();

    // A record cut short ends the reading; the records before it count.
    auto two = dnsAnswer("shop.example.org",
                         {{"shop.example.org", Type::a, "192.0.2.1", 30}, {"shop.example.org", Type::a, "192.0.2.2", 30}});
    two.resize(two.size() - 2);
    EXPECT_EQ(parseDnsAnswer(two), (std::vector<ResolvedAddress>{resolved("192.0.2.1", "shop.example.org", 30)}));
}

TEST(DnsAnswer, OverTcpEveryWholeMessageOfTheSegmentIsRead) {
    auto one = dnsAnswer("a.example.org", {{"a.example.org", Type::a, "192.0.2.1", 30}});
    auto two = dnsAnswer("b.example.org", {{"b.example.org", Type::aaaa, "2001:db8::2", 40}});
    std::vector<std::uint8_t> segment;
    for (const auto* m : {&one, &two}) {
        segment.push_back(static_cast<std::uint8_t>(m->size() >> 8));
        segment.push_back(static_cast<std::uint8_t>(m->size()));
        segment.insert(segment.end(), m->begin(), m->end());
    }
    // The start of a third that goes on in the next segment.
    segment.insert(segment.end(), {0, 200, 1, 2, 3});
    EXPECT_EQ(parseDnsAnswersOverTcp(segment), (std::vector<ResolvedAddress>{
                                                   resolved("192.0.2.1", "a.example.org", 30),
                                                   resolved("2001:db8::2", "b.example.org", 40),
                                               }));
}

TEST(DnsNameCache, NamesLiveForTheirTimeToLiveAtLeastABitAndTheNewestWins) {
    using namespace std::chrono_literals;
    DnsNameCache cache;
    const auto t0 = DnsNameCache::Clock::time_point{} + 1000s;
    auto a = *IpAddress::fromText("192.0.2.1");
    auto b = *IpAddress::fromText("2001:db8::1");
    cache.add(a, "one.example.org", 300, t0);
    cache.add(b, "zero.example.org", 0, t0);
    EXPECT_EQ(cache.nameFor(a, t0 + 299s), "one.example.org");
    EXPECT_EQ(cache.nameFor(a, t0 + 300s), std::nullopt);
    // An answer not to be cached still names the connection made right after it.
    EXPECT_EQ(cache.nameFor(b, t0 + 9s), "zero.example.org");
    EXPECT_EQ(cache.nameFor(b, t0 + 10s), std::nullopt);
    // A huge time to live is cut to a day.
    cache.add(a, "long.example.org", 0xffffffff, t0);
    EXPECT_EQ(cache.nameFor(a, t0 + 86399s), "long.example.org");
    EXPECT_EQ(cache.nameFor(a, t0 + 86400s), std::nullopt);
    // The latest answer for an address replaces its name.
    cache.add(a, "two.example.org", 300, t0 + 1s);
    EXPECT_EQ(cache.nameFor(a, t0 + 2s), "two.example.org");
    EXPECT_EQ(cache.nameFor(*IpAddress::fromText("192.0.2.2"), t0), std::nullopt);
}

TEST(DnsNameCache, AFullCachePushesOutTheAddressLearnedLongestAgo) {
    DnsNameCache cache(3);
    const auto now = DnsNameCache::Clock::now();
    auto address = [](int i) { return *IpAddress::fromText("192.0.2." + std::to_string(i)); };
    for (int i = 1; i <= 3; ++i) cache.add(address(i), "n" + std::to_string(i) + ".example", 300, now);
    // Learned again: now the newest.
    cache.add(address(1), "n1.example", 300, now);
    cache.add(address(4), "n4.example", 300, now);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.nameFor(address(2), now), std::nullopt);
    for (int i : {1, 3, 4}) EXPECT_EQ(cache.nameFor(address(i), now), "n" + std::to_string(i) + ".example");
}

}  // namespace
}  // namespace platform::netext
