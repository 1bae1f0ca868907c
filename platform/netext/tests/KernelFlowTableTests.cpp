#include "platform/netext/KernelFlowTable.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/testing/Packets.h"
#include "platform/testing/PeekSamples.h"

namespace platform::netext {
namespace {

using namespace std::chrono_literals;
using Clock = KernelFlowTable::Clock;
using testing::PacketFields;

constexpr std::uint8_t SYN = tcpflag::syn, ACK = tcpflag::ack, PSH = tcpflag::psh, FIN = tcpflag::fin;
constexpr std::uint32_t kUser = 1000;

const std::string kRequest = "GET / HTTP/1.1\r\nHost: news.example.org\r\n\r\n";

// Connections' packets through a table, with what the table answered. The DNS names that the lookup gives
// are per user and address, and every lookup is recorded.
class Flows : public ::testing::Test {
protected:
    Flows() : table_(limits()) {}

    static KernelFlowTable::Limits limits() {
        KernelFlowTable::Limits l;
        l.maxFlows = 4;
        l.maxHeldPerFlow = 5;
        l.maxGatherBytes = 2000;
        l.gatherWait = 1s;
        l.verdictWait = 10s;
        l.idleTime = 60s;
        return l;
    }

    struct Send {
        std::uint8_t flags = ACK | PSH;
        std::string payload;
        std::uint32_t sequence = 0;  // 0: where the port's last packet ended
        std::uint16_t port = 40000;
        std::optional<std::uint32_t> user = kUser;
    };

    // Sends a packet of the connection from local port `port`; returns its id.
    std::uint32_t send(const Send& s) {
        std::uint32_t& next = nextSequence_[s.port];
        if (next == 0) next = 5000;
        std::uint32_t sequence = s.sequence ? s.sequence : next;
        PacketFields fields{true, "10.0.0.2", "192.0.2.10", s.port, 443, s.flags, sequence, s.payload};
        next = sequence + static_cast<std::uint32_t>(s.payload.size()) + ((s.flags & SYN) ? 1 : 0);
        auto bytes = testing::ipPacket(fields);
        auto packet = parseIpPacket(bytes);
        std::uint32_t id = ++lastId_;
        table_.packet({id, 0x5, s.user}, *packet, names_, now_, out_);
        return id;
    }
    std::uint32_t send(std::string payload, std::uint8_t flags = ACK | PSH) {
        return send(Send{flags, std::move(payload)});
    }

    void tick(Clock::duration later) { table_.tick(now_ + later, names_, out_); }

    KernelFlowTable::Output take() { return std::exchange(out_, {}); }
    std::vector<PacketVerdict> verdicts() { return std::exchange(out_.verdicts, {}); }
    std::vector<FlowRequest> requests() { return std::exchange(out_.requests, {}); }

    // Answers the new flow, asking for `peek` bytes; returns the data request that follows.
    FlowRequest peek(const FlowRequest& request, std::size_t bytes) {
        table_.newFlowVerdict(request.key, request.serial,
                              NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, bytes), now_, out_);
        auto asked = requests();
        EXPECT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked.at(0).kind, FlowRequest::Kind::outboundData);
        return asked.at(0);
    }
    void judge(const FlowRequest& request, bool allow) {
        table_.dataVerdict(request.key, request.serial, allow ? NEFilterDataVerdict::allow() : NEFilterDataVerdict::drop(),
                           now_, out_);
    }

    // The one request made: a new flow's.
    FlowRequest asked() {
        auto r = requests();
        EXPECT_EQ(r.size(), 1u);
        EXPECT_EQ(r.at(0).kind, FlowRequest::Kind::newFlow);
        return r.at(0);
    }

    KernelFlowTable table_;
    std::vector<std::pair<std::optional<std::uint32_t>, std::string>> lookups_;
    std::map<std::pair<std::uint32_t, std::string>, std::string> dns_{{{kUser, "192.0.2.10"}, "dns.example.org"}};
    KernelFlowTable::NameLookup names_ = [this](std::optional<std::uint32_t> user,
                                                const IpAddress& remote) -> std::optional<std::string> {
        lookups_.emplace_back(user, remote.text());
        if (!user) return std::nullopt;
        auto found = dns_.find({*user, remote.text()});
        return found == dns_.end() ? std::nullopt : std::optional(found->second);
    };
    Clock::time_point now_ = Clock::time_point{} + 100s;
    KernelFlowTable::Output out_;
    std::uint32_t lastId_ = 0;
    std::map<std::uint16_t, std::uint32_t> nextSequence_;
};

PacketVerdict v(std::uint32_t id, PacketAction action, bool opens = false) { return {id, 0x5, action, opens}; }

TEST_F(Flows, AConnectionIsAskedAboutAtItsFirstDataNamedByItsBytesAndAllowedForGood) {
    // Packets without payload go on and make no flow.
    auto ack = send("", ACK);
    EXPECT_EQ(verdicts(), std::vector{v(ack, PacketAction::pass)});
    EXPECT_EQ(table_.size(), 0u);

    // A whole request in one packet is asked about at once; its bytes name it, not the DNS answer.
    auto first = send(kRequest);
    EXPECT_TRUE(verdicts().empty());
    auto request = asked();
    const NEFilterSocketFlow& flow = *request.flow;
    EXPECT_EQ(flow.remoteHostname(), "news.example.org");
    EXPECT_TRUE(lookups_.empty());
    EXPECT_EQ(flow.remoteEndpoint(), (NWHostEndpoint{"192.0.2.10", "443"}));
    EXPECT_EQ(flow.localEndpoint(), (NWHostEndpoint{"10.0.0.2", "40000"}));
    EXPECT_EQ(flow.direction(), NETrafficDirection::outbound);

    // Packets that come meanwhile wait with the first; acknowledgements go on.
    auto second = send("more");
    auto ackMeanwhile = send("", ACK);
    EXPECT_EQ(verdicts(), std::vector{v(ackMeanwhile, PacketAction::pass)});
    auto judged = peek(request, 10);
    EXPECT_EQ(judged.bytes, kRequest.substr(0, 10));
    EXPECT_EQ(judged.flow, request.flow);
    judge(judged, true);
    EXPECT_EQ(verdicts(), (std::vector{v(first, PacketAction::allowConnection), v(second, PacketAction::allowConnection)}));
    // One that was on its way before the connection was marked.
    auto late = send("x");
    EXPECT_EQ(verdicts(), std::vector{v(late, PacketAction::allowConnection)});
    EXPECT_TRUE(requests().empty());
}

TEST_F(Flows, AFlowWhoseBytesNameNothingIsNamedByItsOwnUsersDnsAnswer) {
    struct Case {
        std::string bytes;
        std::optional<std::uint32_t> user;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"SSH-2.0-OpenSSH_9.2\r\n", kUser, "dns.example.org"},
        {"GET / HTTP/1.1\r\nHost: 192.0.2.10\r\n\r\n", kUser, "dns.example.org"},
        {std::string(reinterpret_cast<const char*>(testing::tlsClientHello("", 600).data()), 600), kUser,
         "dns.example.org"},
        // Another user's answers name nothing for this one; nor for a packet whose user the kernel did not tell.
        {"SSH-2.0-OpenSSH_9.2\r\n", 65534, std::nullopt},
        {"SSH-2.0-OpenSSH_9.2\r\n", std::nullopt, std::nullopt},
    };
    std::uint16_t port = 41000;
    for (const Case& c : cases) {
        lookups_.clear();
        send(Send{ACK | PSH, c.bytes, 0, ++port, c.user});
        auto request = asked();
        EXPECT_EQ(request.flow->remoteHostname(), c.name) << c.bytes;
        EXPECT_EQ(lookups_, (std::vector{std::pair(c.user, std::string("192.0.2.10"))}));
    }
}

TEST_F(Flows, DataIsHeldUntilTheRequestOrClientHelloHasComeWholeOrNamedItsHost) {
    // A request split across writes: asked about once its Host header has come.
    auto a = send("GET / HTTP/1.1\r\n");
    auto b = send("Accept: */*\r\n");
    EXPECT_TRUE(verdicts().empty());
    EXPECT_TRUE(requests().empty());
    auto c = send("Host: news.example.org\r\nCookie: x");
    auto request = asked();
    EXPECT_EQ(request.flow->remoteHostname(), "news.example.org");
    auto judged = peek(request, 1000);
    EXPECT_EQ(judged.bytes, "GET / HTTP/1.1\r\nAccept: */*\r\nHost: news.example.org\r\nCookie: x");
    judge(judged, false);
    EXPECT_EQ(verdicts(), (std::vector{v(a, PacketAction::resetConnection), v(b, PacketAction::drop),
                                       v(c, PacketAction::drop)}));
    // The connection stays reset.
    auto again = send("", ACK | FIN);
    EXPECT_EQ(verdicts(), std::vector{v(again, PacketAction::resetConnection)});

    // A browser's ClientHello in two segments: its server name lies past the first 1000 bytes.
    const auto hello = testing::tlsClientHello("news.example.org", 1800, 3, 1216);
    const std::string text(hello.begin(), hello.end());
    send(Send{ACK, text.substr(0, 1000), 0, 40001});
    EXPECT_TRUE(requests().empty());
    send(Send{ACK | PSH, text.substr(1000), 0, 40001});
    request = asked();
    EXPECT_EQ(request.flow->remoteHostname(), "news.example.org");
    EXPECT_EQ(peek(request, 1000).bytes, text.substr(0, 1000));
}

TEST_F(Flows, GatheringStopsAtTheFirstReasonToStop) {
    struct Case {
        const char* what;
        std::vector<Send> packets;  // the last one ends the gathering
    };
    const auto helloBytes = testing::tlsClientHello("news.example.org", 1800, 3, 1216);
    const std::string hello(helloBytes.begin(), helloBytes.end());
    const Case cases[] = {
        {"bytes of no HTTP or TLS", {{ACK, "EHLO mail.example.org\r\n"}}},
        {"the end of a header without Host", {{ACK, "GET / HTTP/1.1\r\n"}, {ACK, "Accept: */*\r\n\r\n"}}},
        {"the end of the ClientHello's record", {{ACK, hello.substr(0, 500)}, {ACK, hello.substr(500)}}},
        {"the end of the flow", {{ACK, "GET / HTTP/1.1\r\n"}, {ACK | FIN, ""}}},
        {"data in the SYN", {{SYN, "GET / HTTP/1.1\r\n"}}},
        {"the held packets' limit", {{ACK, "GET /"}, {ACK, "a"}, {ACK, "b"}, {ACK, "c"}, {ACK, "d"}}},
        {"the gathered bytes' limit", {{ACK, "GET /" + std::string(1200, 'a')}, {ACK, std::string(800, 'b')}}},
    };
    std::uint16_t port = 42000;
    for (const Case& c : cases) {
        ++port;
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            Send s = c.packets[i];
            s.port = port;
            send(s);
            EXPECT_EQ(requests().size(), i + 1 == c.packets.size() ? 1u : 0u) << c.what << " " << i;
        }
    }
    // One second after the first data: named by the bytes it has, else by DNS.
    send(Send{ACK, "GET / HTTP/1.1\r\nAccept: */*\r\n", 0, 43000});
    EXPECT_EQ(table_.nextWakeUp(), now_ + 1s);
    tick(999ms);
    EXPECT_TRUE(requests().empty());
    tick(1s);
    auto request = asked();
    EXPECT_EQ(request.flow->remoteHostname(), "dns.example.org");
}

TEST_F(Flows, BytesAreGatheredInSequenceOrderOnce) {
    send(Send{ACK, "GET / HT", 100});
    send(Send{ACK, "GET / HT", 100});              // sent again
    send(Send{ACK, "Host: a.example\r\n\r\n", 124});  // overtook the one before it: a gap, not gathered
    EXPECT_TRUE(requests().empty());
    send(Send{ACK, "HTTP/1.1\r\n", 106});           // overlaps: only "TP/1.1\r\n" is new
    EXPECT_TRUE(requests().empty());
    send(Send{ACK, "Host: b.example\r\n\r\n", 116});
    auto request = asked();
    EXPECT_EQ(request.flow->remoteHostname(), "b.example");
    EXPECT_EQ(peek(request, 1000).bytes, "GET / HTTP/1.1\r\nHost: b.example\r\n\r\n");
}

TEST_F(Flows, DataInTheSynGoesOnWithItsSynThroughEveryRule) {
    // TCP Fast Open: the handshake waits for the held SYN, so its data is judged on its own.
    auto syn = send("GET / HTTP/1.1\r\n", SYN);
    auto judged = peek(asked(), 1000);
    EXPECT_EQ(judged.bytes, "GET / HTTP/1.1\r\n");
    judge(judged, true);
    EXPECT_EQ(verdicts(), std::vector{v(syn, PacketAction::allowConnection, true)});
    auto next = send("Host: x.example\r\n\r\n");
    EXPECT_EQ(verdicts(), std::vector{v(next, PacketAction::allowConnection)});
}

TEST_F(Flows, AFlowTheProviderDoesNotFilterOrNoProviderJudgesIsAllowedAtOnce) {
    const std::optional<NEFilterNewFlowVerdict> answers[] = {
        std::nullopt, NEFilterNewFlowVerdict::filterDataVerdict(false, 0, false, 0)};
    std::uint16_t port = 41000;
    for (const auto& answer : answers) {
        auto data = send(Send{ACK | PSH, "data", 0, ++port});
        auto request = asked();
        table_.newFlowVerdict(request.key, request.serial, answer, now_, out_);
        EXPECT_EQ(verdicts(), std::vector{v(data, PacketAction::allowConnection)});
        EXPECT_TRUE(requests().empty());
    }
}

TEST_F(Flows, AVerdictLaterThanTheWaitLetsTheFlowThroughAndIsWithdrawn) {
    auto data = send(kRequest);
    auto judged = peek(asked(), 64);
    EXPECT_EQ(table_.nextWakeUp(), now_ + 10s);
    tick(9s);
    EXPECT_TRUE(verdicts().empty());
    EXPECT_FALSE(*judged.withdrawn);
    tick(10s);
    EXPECT_TRUE(*judged.withdrawn);
    EXPECT_EQ(verdicts(), std::vector{v(data, PacketAction::allowConnection)});
    auto lines = take().logLines;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Kernel flow source: no verdict within 10 seconds for the flow to 192.0.2.10:443 from "
                        "10.0.0.2:40000; it is let through");
    // The verdict that comes at last changes nothing.
    judge(judged, false);
    EXPECT_TRUE(verdicts().empty());
}

TEST_F(Flows, ANewConnectionOnTheEndpointsOfADecidedOneIsANewFlow) {
    send(Send{ACK | PSH, kRequest, 1000});
    auto old = asked();
    table_.newFlowVerdict(old.key, old.serial, std::nullopt, now_, out_);
    verdicts();
    // Its own stream, sent again or going on, keeps the verdict.
    auto resent = send(Send{ACK | PSH, kRequest, 1000});
    auto onwards = send(Send{ACK | PSH, "more", 1000 + static_cast<std::uint32_t>(kRequest.size()) + 60000});
    EXPECT_EQ(verdicts(), (std::vector{v(resent, PacketAction::allowConnection), v(onwards, PacketAction::allowConnection)}));
    // A connection starting elsewhere in the sequence space, or of another user, is asked about.
    const Send others[] = {{ACK | PSH, kRequest, 0x80001000}, {ACK | PSH, kRequest, 1000, 40000, 65534}};
    for (const Send& other : others) {
        auto data = send(other);
        EXPECT_TRUE(verdicts().empty());
        auto fresh = asked();
        EXPECT_NE(fresh.serial, old.serial);
        // Answers meant for the old flow do not decide the new one.
        table_.newFlowVerdict(old.key, old.serial, std::nullopt, now_, out_);
        EXPECT_TRUE(verdicts().empty());
        table_.newFlowVerdict(fresh.key, fresh.serial, std::nullopt, now_, out_);
        EXPECT_EQ(verdicts(), std::vector{v(data, PacketAction::allowConnection)});
        old = fresh;
    }
}

TEST_F(Flows, HoldingAndKnowingAreBounded) {
    // Held packets: the limit ends the gathering, and past it a packet is dropped: TCP sends it again.
    std::vector<PacketVerdict> released;
    for (int i = 0; i < 5; ++i) released.push_back(v(send("GET /" + std::string(1, 'a' + i), ACK), PacketAction::allowConnection));
    auto request = asked();
    auto over = send("x", ACK);
    EXPECT_EQ(verdicts(), std::vector{v(over, PacketAction::drop)});

    // Known flows: when all wait for their verdicts, the one idle longest goes, and what it held is let
    // through unjudged.
    for (std::uint16_t port = 40001; port <= 40003; ++port) send(Send{ACK | PSH, kRequest, 0, port});
    auto waiting = requests();
    send(Send{ACK | PSH, kRequest, 0, 40004});
    auto out = take();
    EXPECT_EQ(out.verdicts, released);
    EXPECT_TRUE(*request.withdrawn);
    ASSERT_EQ(out.logLines.size(), 1u);
    EXPECT_EQ(out.logLines[0], "Kernel flow source: 4 flows are known at once; the flow to 192.0.2.10:443 from "
                               "10.0.0.2:40000, idle longest, is let through unjudged");
    EXPECT_EQ(table_.size(), 4u);
    // A decided flow goes before any that waits, however recently it was seen: the kernel keeps its verdict.
    table_.newFlowVerdict(waiting[2].key, waiting[2].serial, std::nullopt, now_, out_);
    verdicts();
    send(Send{ACK | PSH, kRequest, 0, 40005});
    out = take();
    EXPECT_TRUE(out.verdicts.empty());
    EXPECT_TRUE(out.logLines.empty());
    EXPECT_FALSE(*waiting[0].withdrawn);
    EXPECT_EQ(table_.size(), 4u);

    // Idle flows are forgotten (their verdicts' waits run out first).
    tick(10s);
    take();
    tick(59s);
    EXPECT_EQ(table_.size(), 4u);
    tick(60s);
    EXPECT_EQ(table_.size(), 0u);
    EXPECT_EQ(table_.nextWakeUp(), std::nullopt);
}

TEST_F(Flows, OneUsersHeldPacketsAreBoundedWithoutHoldingUpAnotherUsersFlows) {
    KernelFlowTable::Limits l = limits();
    l.maxHeldPerUser = 3;
    table_ = KernelFlowTable(l);
    // Flows that never say their name: the third packet held ends the gathering, past it the user's packets
    // are dropped, whichever flow they belong to.
    send(Send{ACK, "GET /", 0, 40001});
    send(Send{ACK, "GET /", 0, 40002});
    EXPECT_TRUE(requests().empty());
    send(Send{ACK, "a", 0, 40002});
    auto stopped = asked();
    EXPECT_EQ(stopped.key.localPort, 40002);
    auto over = send(Send{ACK, "GET /", 0, 40003});
    auto more = send(Send{ACK, "b", 0, 40001});
    EXPECT_EQ(verdicts(), (std::vector{v(over, PacketAction::drop), v(more, PacketAction::drop)}));
    // Another user's flow is held and gathered as ever.
    send(Send{ACK, "GET / HTTP/1.1\r\n", 0, 40004, 65534});
    EXPECT_TRUE(verdicts().empty());
    EXPECT_TRUE(requests().empty());
    // A verdict frees the user's share.
    table_.newFlowVerdict(stopped.key, stopped.serial, std::nullopt, now_, out_);
    EXPECT_EQ(verdicts().size(), 2u);
    send(Send{ACK, "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n", 0, 40005});
    EXPECT_TRUE(verdicts().empty());
    EXPECT_EQ(asked().flow->remoteHostname(), "a.example");
}

TEST_F(Flows, ReleasingLetsEverythingHeldThroughAndWithdrawsEveryRequest) {
    auto a = send("GET / HTTP/1.1\r\n");
    auto b = send(Send{ACK | PSH, kRequest, 0, 40001});
    auto request = asked();
    table_.releaseAll(out_);
    auto released = verdicts();
    std::sort(released.begin(), released.end(), [](auto& x, auto& y) { return x.id < y.id; });
    EXPECT_EQ(released, (std::vector{v(a, PacketAction::allowConnection), v(b, PacketAction::allowConnection)}));
    EXPECT_TRUE(*request.withdrawn);
    EXPECT_EQ(table_.size(), 0u);
}

}  // namespace
}  // namespace platform::netext
