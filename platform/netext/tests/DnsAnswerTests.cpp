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

std::vector<ResolvedAddress> addresses(const std::vector<std::uint8_t>& message) {
    auto parsed = parseDnsMessage(message);
    return parsed ? parsed->addresses : std::vector<ResolvedAddress>{};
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
                            },
                            0, 0x1234);
    auto parsed = parseDnsMessage(answer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (DnsMessage{0x1234, true, "www.news.example.org", 1,
                                   {
                                       resolved("192.0.2.7", "www.news.example.org", 60),
                                       resolved("2001:db8::7", "www.news.example.org", 20),
                                   }}));
}

TEST(DnsAnswer, AQueryGivesItsIdAndQuestion) {
    EXPECT_EQ(parseDnsMessage(testing::dnsQuery("Shop.Example.org", 0xbeef, Type::aaaa)),
              (DnsMessage{0xbeef, false, "shop.example.org", 28, {}}));
}

TEST(DnsAnswer, WhatIsNoUsableAnswerGivesNothing) {
    auto good = dnsAnswer("shop.example.org", {{"shop.example.org", Type::a, "192.0.2.1", 30}});
    ASSERT_EQ(addresses(good).size(), 1u);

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
    auto notify = good;
    notify[2] |= 4 << 3;  // another opcode
    const std::vector<std::uint8_t> cases[] = {
        {}, std::vector<std::uint8_t>(good.begin(), good.begin() + 11), query, refused, loop, forward, control,
        cnameLoop, notify,
    };
    for (const auto& c : cases) EXPECT_TRUE(addresses(c).empty()) << c.size();
    // A refusal is still the answer to its query; what does not hold together is no message at all.
    EXPECT_TRUE(parseDnsMessage(refused));
    for (const auto* broken : {&loop, &forward, &control, &notify}) EXPECT_FALSE(parseDnsMessage(*broken));

    // A record cut short ends the reading; the records before it count.
    auto two = dnsAnswer("shop.example.org",
                         {{"shop.example.org", Type::a, "192.0.2.1", 30}, {"shop.example.org", Type::a, "192.0.2.2", 30}});
    two.resize(two.size() - 2);
    EXPECT_EQ(addresses(two), (std::vector<ResolvedAddress>{resolved("192.0.2.1", "shop.example.org", 30)}));
}

TEST(DnsAnswer, OverTcpEveryWholeMessageOfTheSegmentIsRead) {
    auto one = dnsAnswer("a.example.org", {{"a.example.org", Type::a, "192.0.2.1", 30}}, 0, 1);
    auto two = dnsAnswer("b.example.org", {{"b.example.org", Type::aaaa, "2001:db8::2", 40}}, 0, 2, Type::aaaa);
    std::vector<std::uint8_t> segment;
    for (const auto* m : {&one, &two}) {
        segment.push_back(static_cast<std::uint8_t>(m->size() >> 8));
        segment.push_back(static_cast<std::uint8_t>(m->size()));
        segment.insert(segment.end(), m->begin(), m->end());
    }
    // The start of a third that goes on in the next segment.
    segment.insert(segment.end(), {0, 200, 1, 2, 3});
    EXPECT_EQ(parseDnsMessagesOverTcp(segment),
              (std::vector<DnsMessage>{{1, true, "a.example.org", 1, {resolved("192.0.2.1", "a.example.org", 30)}},
                                       {2, true, "b.example.org", 28, {resolved("2001:db8::2", "b.example.org", 40)}}}));
}

// One user's resolver exchanges: queries from a socket of this machine, answers from the server.
class Resolving : public ::testing::Test {
protected:
    using Clock = DnsNameCache::Clock;

    static DnsEndpoints endpoints(std::uint16_t clientPort = 40000, const std::string& server = "192.0.2.53") {
        return {*IpAddress::fromText("10.0.0.2"), *IpAddress::fromText(server), clientPort, 53, false};
    }

    // `user` asks for `name` and gets its address `address`, after `after` (the answer's time to live `ttl`).
    void resolve(DnsNameCache::User user, const std::string& name, const std::string& address,
                 std::uint32_t ttl = 300, std::uint16_t id = 7, std::uint16_t clientPort = 40000) {
        cache_.query(user, endpoints(clientPort), *parseDnsMessage(testing::dnsQuery(name, id)), now_);
        cache_.answer(endpoints(clientPort), answer(name, address, ttl, id), now_);
    }

    static DnsMessage answer(const std::string& name, const std::string& address, std::uint32_t ttl = 300,
                             std::uint16_t id = 7) {
        return *parseDnsMessage(dnsAnswer(name, {{name, Type::a, address, ttl}}, 0, id));
    }

    std::optional<std::string> name(DnsNameCache::User user, const std::string& address, Clock::duration later = {}) {
        return cache_.nameFor(user, *IpAddress::fromText(address), now_ + later);
    }

    DnsNameCache cache_{8, 4};
    Clock::time_point now_ = Clock::time_point{} + std::chrono::seconds(1000);
};

TEST_F(Resolving, NamesLiveForTheirTimeToLiveAtLeastABitAndTheUsersNewestWins) {
    using namespace std::chrono_literals;
    resolve(1000, "one.example.org", "192.0.2.1", 300);
    resolve(1000, "zero.example.org", "192.0.2.2", 0);
    EXPECT_EQ(name(1000, "192.0.2.1", 299s), "one.example.org");
    EXPECT_EQ(name(1000, "192.0.2.1", 300s), std::nullopt);
    // An answer not to be cached still names the connection made right after it.
    EXPECT_EQ(name(1000, "192.0.2.2", 9s), "zero.example.org");
    EXPECT_EQ(name(1000, "192.0.2.2", 10s), std::nullopt);
    // A huge time to live is cut to a day.
    resolve(1000, "long.example.org", "192.0.2.1", 0xffffffff);
    EXPECT_EQ(name(1000, "192.0.2.1", 86399s), "long.example.org");
    EXPECT_EQ(name(1000, "192.0.2.1", 86400s), std::nullopt);
    // The user's latest answer for an address replaces its name.
    resolve(1000, "two.example.org", "192.0.2.1");
    EXPECT_EQ(name(1000, "192.0.2.1"), "two.example.org");
    EXPECT_EQ(name(1000, "192.0.2.3"), std::nullopt);
    EXPECT_EQ(cache_.openQueries(), 0u);
}

TEST_F(Resolving, AnAnswerNamesAddressesOnlyForTheUserWhoseOpenQueryItAnswers) {
    resolve(1000, "news.example.org", "192.0.2.1");
    // Another user's own server names the same address otherwise: for that user alone.
    resolve(65534, "open.example.org", "192.0.2.1", 300, 9, 40001);
    EXPECT_EQ(name(1000, "192.0.2.1"), "news.example.org");
    EXPECT_EQ(name(65534, "192.0.2.1"), "open.example.org");
    EXPECT_EQ(name(0, "192.0.2.1"), std::nullopt);

    // Answers that answer no open query name nothing: unasked, or differing from the query in any part.
    cache_.query(1000, endpoints(), *parseDnsMessage(testing::dnsQuery("shop.example.org", 11)), now_);
    const std::pair<DnsEndpoints, DnsMessage> strays[] = {
        {endpoints(), answer("shop.example.org", "192.0.2.9", 300, 12)},          // another id
        {endpoints(40002), answer("shop.example.org", "192.0.2.9", 300, 11)},     // another port
        {endpoints(40000, "198.51.100.53"), answer("shop.example.org", "192.0.2.9", 300, 11)},  // another server
        {endpoints(), answer("shop2.example.org", "192.0.2.9", 300, 11)},         // another question
        {{endpoints().client, endpoints().server, 40000, 53, true}, answer("shop.example.org", "192.0.2.9", 300, 11)},
        {endpoints(), *parseDnsMessage(dnsAnswer("shop.example.org", {{"shop.example.org", Type::aaaa, "2001:db8::9"}},
                                                  0, 11, Type::aaaa))},            // another type
    };
    for (const auto& [where, message] : strays) cache_.answer(where, message, now_);
    EXPECT_EQ(name(1000, "192.0.2.9"), std::nullopt);
    EXPECT_EQ(cache_.nameFor(1000, *IpAddress::fromText("2001:db8::9"), now_), std::nullopt);
    EXPECT_EQ(cache_.openQueries(), 1u);
    // A query is answered once; one that waited too long is answered no more.
    cache_.answer(endpoints(), answer("shop.example.org", "192.0.2.9", 300, 11), now_);
    cache_.answer(endpoints(), answer("shop.example.org", "192.0.2.10", 300, 11), now_);
    EXPECT_EQ(name(1000, "192.0.2.9"), "shop.example.org");
    EXPECT_EQ(name(1000, "192.0.2.10"), std::nullopt);
    cache_.query(1000, endpoints(), *parseDnsMessage(testing::dnsQuery("late.example.org", 13)), now_);
    now_ += DnsNameCache::kQueryLifetime;
    cache_.answer(endpoints(), answer("late.example.org", "192.0.2.11", 300, 13), now_);
    EXPECT_EQ(name(1000, "192.0.2.11"), std::nullopt);
    EXPECT_EQ(cache_.openQueries(), 0u);
}

TEST_F(Resolving, AFullTablePushesOutTheOldestEntryOfTheUserWhoHoldsTheMost) {
    // Names: 8 at most. Of one user's, the one learned longest ago goes; learned again, it is the newest.
    for (int i = 1; i <= 8; ++i) resolve(1, "n" + std::to_string(i) + ".example", "192.0.2." + std::to_string(i));
    resolve(1, "n1.example", "192.0.2.1");
    resolve(1, "n9.example", "192.0.2.9");
    EXPECT_EQ(cache_.size(), 8u);
    EXPECT_EQ(name(1, "192.0.2.2"), std::nullopt);
    for (int i : {1, 3, 9}) EXPECT_EQ(name(1, "192.0.2." + std::to_string(i)), "n" + std::to_string(i) + ".example");

    // One user's flood pushes out only their own.
    cache_.clear();
    resolve(1, "a.example.org", "192.0.2.1");
    resolve(1, "b.example.org", "192.0.2.2");
    for (int i = 0; i < 20; ++i)
        resolve(65534, "n" + std::to_string(i) + ".example", "198.51.100." + std::to_string(i), 300,
                static_cast<std::uint16_t>(100 + i));
    EXPECT_EQ(cache_.size(), 8u);
    EXPECT_EQ(name(1, "192.0.2.1"), "a.example.org");
    EXPECT_EQ(name(1, "192.0.2.2"), "b.example.org");
    EXPECT_EQ(name(65534, "198.51.100.13"), std::nullopt);
    EXPECT_EQ(name(65534, "198.51.100.14"), "n14.example");

    // Open queries: 4 at most, shared out the same way.
    cache_.query(1, endpoints(), *parseDnsMessage(testing::dnsQuery("mine.example.org", 500)), now_);
    for (std::uint16_t id = 600; id < 620; ++id)
        cache_.query(65534, endpoints(41000), *parseDnsMessage(testing::dnsQuery("flood.example", id)), now_);
    EXPECT_EQ(cache_.openQueries(), 4u);
    cache_.answer(endpoints(), answer("mine.example.org", "192.0.2.20", 300, 500), now_);
    EXPECT_EQ(name(1, "192.0.2.20"), "mine.example.org");
}

}  // namespace
}  // namespace platform::netext
