/*
 * Builds raw packet and DNS message bytes for tests by appending big-endian fields to byte
 * vectors. ipPacket first assembles the TCP or UDP header and payload, then puts an IPv4 or IPv6
 * header in front whose length field comes from that block's size. dnsAnswer and dnsQuery write
 * the fixed twelve-byte header and one question, and dnsAnswer adds one resource record per entry,
 * all with the same name encoder. Address text that inet_pton rejects makes the builders throw
 * std::invalid_argument carrying that text.
 */
#include "platform/testing/Packets.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace platform::testing {

namespace {

// Writes the high byte first, so 443 becomes 0x01 0xBB.
void u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
// Big-endian as two halves: 0x00004000 yields 00 00 40 00.
void u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    u16(out, static_cast<std::uint16_t>(v >> 16));
    u16(out, static_cast<std::uint16_t>(v));
}

// Encodes a dotted name as length-prefixed labels ended by a zero byte: "a.bc" gives 01 'a' 02 'b'
// 'c' 00. An empty text gives only the zero byte, and a trailing dot adds no empty label because
// the loop stops once start passes the end.
void name(std::vector<std::uint8_t>& out, const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

}  // namespace

std::vector<std::uint8_t> ipPacket(const PacketFields& fields) {
    // Any colon in either address selects IPv6 for both, so an IPv4 text paired with an IPv6 one
    // is rejected by inet_pton and throws.
    bool v6 = fields.source.find(':') != std::string::npos || fields.destination.find(':') != std::string::npos;
    // The transport header and payload are built first, since both IP headers need their total
    // size.
    std::vector<std::uint8_t> transport;
    u16(transport, fields.sourcePort);
    u16(transport, fields.destinationPort);
    if (fields.tcp) {
        u32(transport, fields.sequence);
        u32(transport, 0);       // acknowledgement
        // Data offset of five 32-bit words in the upper nibble: a 20-byte TCP header with no
        // options.
        transport.push_back(5 << 4);
        transport.push_back(fields.tcpFlags);
        u16(transport, 65535);   // window
        u32(transport, 0);       // checksum, urgent pointer
    } else {
        // UDP length counts its 8-byte header plus the payload; the checksum after it stays zero.
        u16(transport, static_cast<std::uint16_t>(8 + fields.payload.size()));
        u16(transport, 0);
    }
    transport.insert(transport.end(), fields.payload.begin(), fields.payload.end());

    std::vector<std::uint8_t> out;
    // The same number goes into the IPv4 protocol field or the IPv6 next-header field.
    std::uint8_t protocol = fields.tcp ? 6 : 17;
    if (!v6) {
        // Version 4 with a five-word header, then a zero type of service.
        out.push_back(0x45);
        out.push_back(0);
        // Total length includes the 20-byte IPv4 header: TCP with a 10-byte payload gives 20 + 20
        // + 10 = 50.
        u16(out, static_cast<std::uint16_t>(20 + transport.size()));
        u32(out, 0x00004000);  // id, don't fragment
        out.push_back(64);
        out.push_back(protocol);
        u16(out, 0);
        std::uint8_t address[4];
        // Source first, then destination, in header order; a text that is not IPv4 throws.
        for (const std::string* text : {&fields.source, &fields.destination}) {
            if (::inet_pton(AF_INET, text->c_str(), address) != 1) throw std::invalid_argument(*text);
            out.insert(out.end(), address, address + 4);
        }
    } else {
        // Version 6 with traffic class and flow label zero.
        u32(out, 0x60000000);
        // The IPv6 payload length excludes the 40-byte fixed header, unlike IPv4's total length.
        u16(out, static_cast<std::uint16_t>(transport.size()));
        out.push_back(protocol);
        // Next header comes before the hop limit here, the reverse of the IPv4 field order.
        out.push_back(64);
        std::uint8_t address[16];
        for (const std::string* text : {&fields.source, &fields.destination}) {
            if (::inet_pton(AF_INET6, text->c_str(), address) != 1) throw std::invalid_argument(*text);
            out.insert(out.end(), address, address + 16);
        }
    }
    out.insert(out.end(), transport.begin(), transport.end());
    return out;
}

// Header: id, flags, one question, the answer count, and no authority or additional records.
std::vector<std::uint8_t> dnsAnswer(const std::string& question, const std::vector<DnsRecord>& answers,
                                    std::uint16_t rcode, std::uint16_t id, DnsRecord::Type questionType) {
    std::vector<std::uint8_t> out;
    u16(out, id);
    // rcode is ORed into the low bits, so rcode 3 gives flags 0x8183.
    u16(out, static_cast<std::uint16_t>(0x8180 | rcode));  // response, recursion desired and available
    u16(out, 1);
    u16(out, static_cast<std::uint16_t>(answers.size()));
    u16(out, 0);
    u16(out, 0);
    // The header is always twelve bytes, so the question name starts at offset 12 and answers that
    // repeat it point there as c0 0c.
    const std::size_t questionAt = out.size();
    name(out, question);
    // Only aaaa asks for type 28; every other type is asked as A (1).
    u16(out, questionType == DnsRecord::Type::aaaa ? 28 : 1);
    u16(out, 1);  // IN
    for (const DnsRecord& r : answers) {
        // Only an exact text match with the question is written as a pointer; any other owner is
        // written in full.
        if (r.owner == question) {
            u16(out, static_cast<std::uint16_t>(0xc000 | questionAt));
        } else {
            name(out, r.owner);
        }
        // The record data is built apart so that its length can be written before it.
        std::vector<std::uint8_t> data;
        std::uint16_t type = 0;
        switch (r.type) {
            case DnsRecord::Type::a: {
                type = 1;
                data.resize(4);
                if (::inet_pton(AF_INET, r.value.c_str(), data.data()) != 1) throw std::invalid_argument(r.value);
                break;
            }
            case DnsRecord::Type::aaaa: {
                type = 28;
                data.resize(16);
                if (::inet_pton(AF_INET6, r.value.c_str(), data.data()) != 1) throw std::invalid_argument(r.value);
                break;
            }
            case DnsRecord::Type::cname:
                type = 5;
                name(data, r.value);
                break;
            case DnsRecord::Type::txt:
                type = 16;
                // A single character-string: one length byte, then the text.
                data.push_back(static_cast<std::uint8_t>(r.value.size()));
                data.insert(data.end(), r.value.begin(), r.value.end());
                break;
        }
        u16(out, type);
        // Class IN, then the TTL and the data length.
        u16(out, 1);
        u32(out, r.ttl);
        u16(out, static_cast<std::uint16_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

// Same header and question layout as dnsAnswer, but with query flags and zero answers.
std::vector<std::uint8_t> dnsQuery(const std::string& question, std::uint16_t id, DnsRecord::Type type) {
    std::vector<std::uint8_t> out;
    u16(out, id);
    u16(out, 0x0100);  // a query, recursion desired
    u16(out, 1);
    u16(out, 0);
    u16(out, 0);
    u16(out, 0);
    name(out, question);
    u16(out, type == DnsRecord::Type::aaaa ? 28 : 1);
    u16(out, 1);  // IN
    return out;
}

}  // namespace platform::testing
