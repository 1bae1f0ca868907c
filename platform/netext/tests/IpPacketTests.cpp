/*
 * Runs parseIpPacket over bytes built by testing::ipPacket and edited by hand, treating its result
 * as empty or as a dereferenceable packet. It checks that TCP and UDP fields of both IP families
 * read back, that a copy cut inside the payload still parses with only the bytes that are present,
 * that each malformed or unsupported packet yields nothing, and that IPv6 extension headers are
 * stepped over to reach the transport header.
 */
#include "platform/netext/IpPacket.h"

#include <gtest/gtest.h>

#include "platform/testing/Packets.h"

namespace platform::netext {
namespace {

using testing::ipPacket;
using testing::PacketFields;

std::string payloadText(const IpPacket& p) { return std::string(p.payload.begin(), p.payload.end()); }

TEST(IpPacket, ReadsTcpAndUdpOfBothFamilies) {
    struct Case {
        PacketFields fields;
        IpAddress::Family family;
    };
    // Fields per case: TCP or UDP, source, destination, source port, destination port, TCP flags,
    // sequence and payload. The IPv6 TCP case carries an empty payload.
    const Case cases[] = {
        {{true, "10.0.0.2", "192.0.2.10", 40000, 443, 0x18, 77, "hello"}, IpAddress::Family::ipv4},
        {{true, "fd00::2", "2001:db8::a", 40001, 80, 0x02, 5, ""}, IpAddress::Family::ipv6},
        {{false, "192.0.2.53", "10.0.0.2", 53, 5353, 0, 0, "answer"}, IpAddress::Family::ipv4},
        {{false, "2001:db8::53", "fd00::2", 53, 5353, 0, 0, "answer6"}, IpAddress::Family::ipv6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields.destination);
        auto bytes = ipPacket(c.fields);
        auto p = parseIpPacket(bytes);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->protocol, c.fields.tcp ? TransportProtocol::tcp : TransportProtocol::udp);
        EXPECT_EQ(p->source.family, c.family);
        EXPECT_EQ(p->source.text(), c.fields.source);
        EXPECT_EQ(p->destination.text(), c.fields.destination);
        EXPECT_EQ(p->sourcePort, c.fields.sourcePort);
        EXPECT_EQ(p->destinationPort, c.fields.destinationPort);
        // UDP cases set flags and sequence to 0, so these fields are compared for TCP only.
        if (c.fields.tcp) {
            EXPECT_EQ(p->tcpFlags, c.fields.tcpFlags);
            EXPECT_EQ(p->tcpSequence, c.fields.sequence);
        }
        EXPECT_EQ(payloadText(*p), c.fields.payload);
    }
}

TEST(IpPacket, ACopyCutShortGivesWhatItHoldsAndBrokenHeadersGiveNothing) {
    auto whole = ipPacket({true, "10.0.0.2", "192.0.2.10", 1, 2, 0x18, 0, std::string(100, 'x')});
    // The copy range cut the payload: the part that is there is read.
    auto cut = std::vector<std::uint8_t>(whole.begin(), whole.begin() + 60);
    auto p = parseIpPacket(cut);
    ASSERT_TRUE(p);
    // Worked out: 60 kept bytes minus the 20-byte IPv4 header minus the 20-byte TCP header leaves
    // 20 of the 100 payload bytes.
    EXPECT_EQ(p->payload.size(), 20u);

    // The first IPv4 byte holds the version in its high half and the header length, in 4-byte
    // words, in its low half; 0x44 gives 16 bytes.
    auto withHeaderLength = [&](std::uint8_t first) {
        auto b = whole;
        b[0] = first;
        return b;
    };
    auto v6 = ipPacket({true, "fd00::1", "fd00::2", 1, 2, 0, 0, ""});
    auto shortTotal = whole;
    // A total length of 10 is smaller than the 20-byte header it is part of.
    shortTotal[2] = 0, shortTotal[3] = 10;
    auto laterFragment = whole;
    // A nonzero fragment offset marks a later fragment, which carries no transport header to read.
    laterFragment[7] = 0x10;  // fragment offset
    auto badTcpHeader = whole;
    // Byte 32 is the TCP data offset byte (20 IP bytes plus 12); 0x20 gives 8 bytes, less than the
    // 20-byte minimum of a TCP header.
    badTcpHeader[20 + 12] = 0x20;  // data offset 2 words
    const std::vector<std::uint8_t> broken[] = {
        {},
        std::vector<std::uint8_t>(whole.begin(), whole.begin() + 30),  // TCP header cut
        withHeaderLength(0x44),                                         // header shorter than 20
        shortTotal,                                                     // total length inside the header
        withHeaderLength(0x55),                                         // version 5
        laterFragment,
        badTcpHeader,
        std::vector<std::uint8_t>(v6.begin(), v6.begin() + 50),  // IPv6 with its TCP header cut
    };
    for (const auto& b : broken) EXPECT_FALSE(parseIpPacket(b)) << b.size();
}

TEST(IpPacket, IPv6ExtensionHeadersAreSkippedUpToTheTransport) {
    auto plain = ipPacket({true, "fd00::1", "fd00::2", 1000, 443, 0x18, 9, "data"});
    // A destination options header (8 bytes) between the fixed header and TCP.
    std::vector<std::uint8_t> extended(plain.begin(), plain.begin() + 40);
    extended[6] = 60;
    extended[5] = static_cast<std::uint8_t>(extended[5] + 8);
    // The options header names TCP (6) as the next header; its length byte 0 means 8 bytes in all,
    // and the remaining bytes fill it out.
    std::vector<std::uint8_t> options = {6, 0, 1, 4, 0, 0, 0, 0};
    extended.insert(extended.end(), options.begin(), options.end());
    extended.insert(extended.end(), plain.begin() + 40, plain.end());
    auto p = parseIpPacket(extended);
    ASSERT_TRUE(p);
    // A correct port and payload prove the parser skipped exactly the 8 inserted bytes.
    EXPECT_EQ(p->destinationPort, 443);
    EXPECT_EQ(payloadText(*p), "data");

    // A protocol other than TCP or UDP (ICMPv6) is no packet here.
    auto icmp = plain;
    icmp[6] = 58;
    EXPECT_FALSE(parseIpPacket(icmp));
}

}  // namespace
}  // namespace platform::netext
