#include "platform/netext/KernelFlowTable.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/testing/Packets.h"

namespace platform::netext {
namespace {

using namespace std::chrono_literals;
using Clock = KernelFlowTable::Clock;
using testing::PacketFields;

constexpr std::uint8_t SYN = tcpflag::syn, ACK = tcpflag::ack, PSH = tcpflag::psh, FIN = tcpflag::fin;

// One connection's packets through a table, with what the table answered.
class Flows : public ::testing::Test {
protected:
    Flows() : table_(limits()) {}

    static KernelFlowTable::Limits limits() {
        KernelFlowTable::Limits l;
        l.maxFlows = 4;
        l.maxHeldPerFlow = 4;
        l.maxPeekBytes = 64;
        l.emptyPacketsBeforeJudging = 3;
        l.verdictWait = 10s;
        l.idleTime = 60s;
        return l;
    }

    // Sends a packet of the connection from local port `port`; returns its id.
    std::uint32_t send(std::uint8_t flags, std::string payload = "", std::uint32_t sequence = 0,
                       std::uint16_t port = 40000) {
        if (sequence == 0) sequence = nextSequence_;
        PacketFields fields{true, "10.0.0.2", "192.0.2.10", port, 443, flags, sequence, std::move(payload)};
        nextSequence_ = sequence + static_cast<std::uint32_t>(fields.payload.size());
        auto bytes = testing::ipPacket(fields);
        auto packet = parseIpPacket(bytes);
        std::uint32_t id = ++lastId_;
        table_.packet(id, 0x5, *packet, names_, now_, out_);
        return id;
    }

    KernelFlowTable::Output take() { return std::exchange(out_, {}); }

    std::vector<PacketVerdict> verdicts() { return std::exchange(out_.verdicts, {}); }
    std::vector<FlowRequest> requests() { return std::exchange(out_.requests, {}); }

    FlowKey key(std::uint16_t port = 40000) const {
        return {*IpAddress::fromText("10.0.0.2"), *IpAddress::fromText("192.0.2.10"), port, 443};
    }

    // Answers the new flow, asking for `peek` bytes.
    void peek(const FlowRequest& request, std::size_t bytes) {
        table_.newFlowVerdict(request.key, request.serial, NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, bytes),
                              now_, out_);
    }

    KernelFlowTable table_;
    DnsNameCache names_;
    Clock::time_point now_ = Clock::time_point{} + 100s;
    KernelFlowTable::Output out_;
    std::uint32_t lastId_ = 0;
    std::uint32_t nextSequence_ = 5000;
};

PacketVerdict v(std::uint32_t id, PacketAction action) { return {id, 0x5, action}; }

TEST_F(Flows, ANewFlowIsAskedAboutThenJudgedOnItsFirstPushedDataAndAllowedForGood) {
    names_.add(*IpAddress::fromText("192.0.2.10"), "news.example.org", 300, now_);
    auto syn = send(SYN);
    EXPECT_EQ(verdicts(), std::vector{v(syn, PacketAction::pass)});
    auto asked = requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, FlowRequest::Kind::newFlow);
    const NEFilterSocketFlow& flow = *asked[0].flow;
    EXPECT_EQ(flow.remoteHostname(), "news.example.org");
    EXPECT_EQ(flow.remoteEndpoint(), (NWHostEndpoint{"192.0.2.10", "443"}));
    EXPECT_EQ(flow.localEndpoint(), (NWHostEndpoint{"10.0.0.2", "40000"}));
    EXPECT_EQ(flow.direction(), NETrafficDirection::outbound);

    peek(asked[0], 10);
    EXPECT_TRUE(requests().empty());
    auto ack = send(ACK);
    auto first = send(ACK, "hello");           // no PSH: more of this write follows
    EXPECT_EQ(verdicts(), std::vector{v(ack, PacketAction::pass)});
    auto second = send(ACK | PSH, " world!");  // held too; the peek is complete
    EXPECT_TRUE(verdicts().empty());
    auto judged = requests();
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0].kind, FlowRequest::Kind::outboundData);
    EXPECT_EQ(judged[0].bytes, "hello worl");
    EXPECT_EQ(judged[0].flow, asked[0].flow);

    // Packets that come meanwhile wait with the others.
    auto third = send(ACK | PSH, "more");
    EXPECT_TRUE(verdicts().empty());
    table_.dataVerdict(judged[0].key, judged[0].serial, NEFilterDataVerdict::allow(), now_, out_);
    EXPECT_EQ(verdicts(), (std::vector{v(first, PacketAction::allowConnection), v(second, PacketAction::allowConnection),
                                       v(third, PacketAction::allowConnection)}));
    // One that was on its way before the connection was marked.
    auto late = send(ACK, "x");
    EXPECT_EQ(verdicts(), std::vector{v(late, PacketAction::allowConnection)});
    EXPECT_TRUE(requests().empty());
}

TEST_F(Flows, ADroppedFlowResetsItsConnectionWithTheFirstHeldPacketAndDropsTheRest) {
    send(SYN);
    peek(requests()[0], 64);
    auto a = send(ACK, "GET / HTTP/1.1\r\n");
    auto b = send(ACK | PSH, "Host: x\r\n\r\n");
    auto judged = requests();
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0].bytes, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    verdicts();
    table_.dataVerdict(judged[0].key, judged[0].serial, NEFilterDataVerdict::drop(), now_, out_);
    EXPECT_EQ(verdicts(), (std::vector{v(a, PacketAction::resetConnection), v(b, PacketAction::drop)}));
    auto again = send(ACK | FIN);
    EXPECT_EQ(verdicts(), std::vector{v(again, PacketAction::resetConnection)});
}

TEST_F(Flows, ThePeekIsGatheredInSequenceOrderOnce) {
    send(SYN);
    peek(requests()[0], 12);
    send(ACK, "abcd", 100);
    send(ACK, "abcd", 100);      // sent again
    send(ACK, "cdefg", 102);     // overlaps: only "efg" is new
    EXPECT_TRUE(requests().empty());
    send(ACK, "hijklmnop", 107); // beyond the peek: cut
    auto judged = requests();
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0].bytes, "abcdefghijkl");
}

TEST_F(Flows, DataInTheSynIsAWholeFirstWrite) {
    // TCP Fast Open: the handshake waits for the held SYN, so its data is judged on its own.
    auto syn = send(SYN, "GET / HTTP/1.1\r\n", 700);
    auto asked = requests();
    EXPECT_TRUE(verdicts().empty());
    peek(asked[0], 64);
    auto judged = requests();
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0].bytes, "GET / HTTP/1.1\r\n");
    table_.dataVerdict(judged[0].key, judged[0].serial, NEFilterDataVerdict::drop(), now_, out_);
    EXPECT_EQ(verdicts(), std::vector{v(syn, PacketAction::resetConnection)});
}

TEST_F(Flows, DataBeforeTheNewFlowVerdictIsHeldAndJudgedOnceThePeekIsKnown) {
    send(SYN);
    auto asked = requests();
    auto data = send(ACK | PSH, "0123456789");
    EXPECT_TRUE(verdicts().size() == 1 && requests().empty());  // the SYN's
    peek(asked[0], 4);
    auto judged = requests();
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0].bytes, "0123");
    table_.dataVerdict(judged[0].key, judged[0].serial, NEFilterDataVerdict::allow(), now_, out_);
    EXPECT_EQ(verdicts(), std::vector{v(data, PacketAction::allowConnection)});
}

TEST_F(Flows, AFlowTheProviderDoesNotFilterOrNoProviderJudgesIsAllowedAtOnce) {
    const std::optional<NEFilterNewFlowVerdict> answers[] = {
        std::nullopt, NEFilterNewFlowVerdict::filterDataVerdict(false, 0, false, 0)};
    std::uint16_t port = 41000;
    for (const auto& answer : answers) {
        send(SYN, "", 0, ++port);
        auto data = send(ACK | PSH, "data", 0, port);
        auto asked = requests();
        verdicts();
        table_.newFlowVerdict(asked[0].key, asked[0].serial, answer, now_, out_);
        EXPECT_EQ(verdicts(), std::vector{v(data, PacketAction::allowConnection)});
        EXPECT_TRUE(requests().empty());
    }
}

TEST_F(Flows, AFlowWithoutDataIsJudgedWithoutAfterAFewPacketsOrAtItsEnd) {
    // The server speaks first: the client only acknowledges.
    send(SYN);
    peek(requests()[0], 64);
    for (int i = 0; i < 2; ++i) send(ACK);
    EXPECT_TRUE(requests().empty());
    send(ACK);
    auto judged = requests();
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0].bytes, "");

    // Opened and closed without a byte: the FIN is held for the verdict.
    send(SYN, "", 0, 40001);
    peek(requests()[0], 64);
    verdicts();
    auto fin = send(ACK | FIN, "", 0, 40001);
    EXPECT_TRUE(verdicts().empty());
    judged = requests();
    ASSERT_EQ(judged.size(), 1u);
    table_.dataVerdict(judged[0].key, judged[0].serial, NEFilterDataVerdict::drop(), now_, out_);
    EXPECT_EQ(verdicts(), std::vector{v(fin, PacketAction::resetConnection)});
}

TEST_F(Flows, AVerdictLaterThanTheWaitLetsTheFlowThroughAndIsWithdrawn) {
    send(SYN);
    peek(requests()[0], 64);
    auto data = send(ACK | PSH, "hello");
    auto judged = requests();
    verdicts();
    EXPECT_EQ(table_.nextWakeUp(), now_ + 10s);
    table_.tick(now_ + 9s, out_);
    EXPECT_TRUE(verdicts().empty());
    EXPECT_FALSE(*judged[0].withdrawn);
    table_.tick(now_ + 10s, out_);
    EXPECT_TRUE(*judged[0].withdrawn);
    EXPECT_EQ(verdicts(), std::vector{v(data, PacketAction::allowConnection)});
    auto lines = take().logLines;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Kernel flow source: no verdict within 10 seconds for the flow to 192.0.2.10:443 from "
                        "10.0.0.2:40000; it is let through");
    // The verdict that comes at last changes nothing.
    table_.dataVerdict(judged[0].key, judged[0].serial, NEFilterDataVerdict::drop(), now_, out_);
    EXPECT_TRUE(verdicts().empty());
}

TEST_F(Flows, ANewConnectionOnTheEndpointsOfADecidedOneIsANewFlow) {
    send(SYN);
    auto old = requests()[0];
    table_.newFlowVerdict(old.key, old.serial, std::nullopt, now_, out_);
    verdicts();
    auto syn = send(SYN);
    EXPECT_EQ(verdicts(), std::vector{v(syn, PacketAction::pass)});
    auto fresh = requests();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].serial, old.serial);
    // Answers meant for the old flow do not decide the new one.
    table_.newFlowVerdict(old.key, old.serial, std::nullopt, now_, out_);
    auto data = send(ACK | PSH, "x");
    EXPECT_TRUE(verdicts().empty());
    table_.newFlowVerdict(fresh[0].key, fresh[0].serial, std::nullopt, now_, out_);
    EXPECT_EQ(verdicts(), std::vector{v(data, PacketAction::allowConnection)});
}

TEST_F(Flows, HoldingAndKnowingAreBounded) {
    // Held packets: past the limit a packet is dropped, and TCP sends it again.
    send(SYN);
    auto asked = requests();
    std::vector<PacketVerdict> released;
    for (int i = 0; i < 4; ++i) released.push_back(v(send(ACK, "x"), PacketAction::allowConnection));
    verdicts();
    auto over = send(ACK, "x");
    EXPECT_EQ(verdicts(), std::vector{v(over, PacketAction::drop)});

    // Known flows: the one idle longest goes, and what it held is let through unjudged.
    for (std::uint16_t port = 40001; port <= 40003; ++port) send(SYN, "", 0, port);
    verdicts();
    requests();
    auto fifth = send(SYN, "", 0, 40004);
    auto out = take();
    released.push_back(v(fifth, PacketAction::pass));
    EXPECT_EQ(out.verdicts, released);
    EXPECT_TRUE(*asked[0].withdrawn);
    ASSERT_EQ(out.logLines.size(), 1u);
    EXPECT_EQ(out.logLines[0], "Kernel flow source: 4 flows are known at once; the flow to 192.0.2.10:443 from "
                               "10.0.0.2:40000, idle longest, is let through unjudged");
    EXPECT_EQ(table_.size(), 4u);

    // Idle flows are forgotten.
    table_.tick(now_ + 59s, out_);
    EXPECT_EQ(table_.size(), 4u);
    table_.tick(now_ + 60s, out_);
    EXPECT_EQ(table_.size(), 0u);
    EXPECT_EQ(table_.nextWakeUp(), std::nullopt);
}

TEST_F(Flows, ReleasingLetsEverythingHeldThroughAndWithdrawsEveryRequest) {
    send(SYN);
    auto asked = requests();
    auto a = send(ACK, "a");
    send(SYN, "", 0, 40001);
    peek(requests()[0], 64);
    auto b = send(ACK | PSH, "b", 0, 40001);
    auto judged = requests();
    verdicts();
    table_.releaseAll(out_);
    auto released = verdicts();
    std::sort(released.begin(), released.end(), [](auto& x, auto& y) { return x.id < y.id; });
    EXPECT_EQ(released, (std::vector{v(a, PacketAction::allowConnection), v(b, PacketAction::allowConnection)}));
    EXPECT_TRUE(*asked[0].withdrawn && *judged[0].withdrawn);
    EXPECT_EQ(table_.size(), 0u);
}

}  // namespace
}  // namespace platform::netext
