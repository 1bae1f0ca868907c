/*
 * Parses a raw IPv4 or IPv6 packet down to its TCP or UDP header, giving addresses, ports, TCP
 * flags and sequence number, and a payload view into the caller's bytes. Each version parser finds
 * the packet's end and where the transport header starts, and transport reads that header within
 * those bounds. Truncated packets, later fragments and other protocols give none.
 */
#include "platform/netext/IpPacket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace platform::netext {

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The transport header at `offset`, with the packet's end (its own length, within the copy) at `end`.
std::optional<IpPacket> transport(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t end,
                                  std::uint8_t protocol, IpPacket packet) {
    if (protocol == kTcp) {
        // end is the packet's own end, so trailing bytes of the copy never become payload.
        if (end < offset + 20) return std::nullopt;
        const std::uint8_t* tcp = bytes.data() + offset;
        // The data offset is the high nibble of byte 12, counted in 4-byte words: 0x50 gives 20
        // bytes, and 0x80 gives 32.
        std::size_t headerLength = static_cast<std::size_t>(tcp[12] >> 4) * 4;
        if (headerLength < 20 || end < offset + headerLength) return std::nullopt;
        packet.protocol = TransportProtocol::tcp;
        packet.sourcePort = be16(tcp);
        packet.destinationPort = be16(tcp + 2);
        packet.tcpFlags = tcp[13];
        packet.tcpSequence = static_cast<std::uint32_t>(be16(tcp + 4)) << 16 | be16(tcp + 6);
        packet.payload = bytes.subspan(offset + headerLength, end - offset - headerLength);
        return packet;
    }
    if (protocol == kUdp) {
        if (end < offset + 8) return std::nullopt;
        const std::uint8_t* udp = bytes.data() + offset;
        std::size_t length = be16(udp + 4);
        if (length < 8) return std::nullopt;
        packet.protocol = TransportProtocol::udp;
        packet.sourcePort = be16(udp);
        packet.destinationPort = be16(udp + 2);
        // The payload is clipped to the packet's end: a UDP length of 8 gives an empty payload,
        // and a length past the end gives only what is there.
        packet.payload = bytes.subspan(offset + 8, std::min(end, offset + length) - offset - 8);
        return packet;
    }
    return std::nullopt;
}

std::optional<IpPacket> ipv4(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 20) return std::nullopt;
    // Example: a first byte of 0x45 gives a 20-byte header.
    std::size_t headerLength = static_cast<std::size_t>(bytes[0] & 0x0f) * 4;
    if (headerLength < 20 || bytes.size() < headerLength) return std::nullopt;
    // Only the first fragment has the transport header.
    if ((be16(&bytes[6]) & 0x1fff) != 0) return std::nullopt;
    // A total length of 0 is a segmentation offload packet larger than 64 KiB: it runs to the copy's end.
    std::size_t total = be16(&bytes[2]);
    if (total != 0 && total < headerLength) return std::nullopt;
    // Padding past the total length is dropped, and a copy shorter than the total ends the packet
    // at the copy's end.
    std::size_t end = total == 0 ? bytes.size() : std::min(total, bytes.size());
    IpPacket packet;
    packet.source = IpAddress::v4(bytes.subspan<12, 4>());
    packet.destination = IpAddress::v4(bytes.subspan<16, 4>());
    return transport(bytes, headerLength, end, bytes[9], packet);
}

std::optional<IpPacket> ipv6(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 40) return std::nullopt;
    std::size_t payloadLength = be16(&bytes[4]);
    // The payload length excludes the 40-byte fixed header, hence 40 + payloadLength.
    std::size_t end = payloadLength == 0 ? bytes.size() : std::min(40 + payloadLength, bytes.size());
    std::uint8_t next = bytes[6];
    std::size_t offset = 40;
    // Extension headers, as far as a handful go.
    for (int i = 0; i < 8 && next != kTcp && next != kUdp; ++i) {
        if (end < offset + 8) return std::nullopt;
        const std::uint8_t* header = bytes.data() + offset;
        switch (next) {
            case 0:    // hop-by-hop options
            case 43:   // routing
            case 60:   // destination options
                next = header[0];
                // Counts 8-byte units beyond the first 8: a length byte of 0 advances 8.
                offset += (static_cast<std::size_t>(header[1]) + 1) * 8;
                break;
            case 44:   // fragment: only the first has the transport header
                if ((be16(header + 2) & 0xfff8) != 0) return std::nullopt;
                next = header[0];
                offset += 8;
                break;
            case 51:   // authentication header
                next = header[0];
                // Counts 4-byte units minus 2: a length byte of 4 advances 24.
                offset += (static_cast<std::size_t>(header[1]) + 2) * 4;
                break;
            default:
                return std::nullopt;
        }
    }
    if (offset > end) return std::nullopt;
    IpPacket packet;
    packet.source = IpAddress::v6(bytes.subspan<8, 16>());
    packet.destination = IpAddress::v6(bytes.subspan<24, 16>());
    return transport(bytes, offset, end, next, packet);
}

}  // namespace

IpAddress IpAddress::v4(std::span<const std::uint8_t, 4> b) {
    IpAddress a;
    a.family = Family::ipv4;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    return a;
}

IpAddress IpAddress::v6(std::span<const std::uint8_t, 16> b) {
    IpAddress a;
    a.family = Family::ipv6;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    return a;
}

std::optional<IpAddress> IpAddress::fromText(const std::string& text) {
    IpAddress a;
    // IPv4 is tried first, and only a return of 1 counts as parsed.
    if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.family = Family::ipv4;
        return a;
    }
    if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.family = Family::ipv6;
        return a;
    }
    return std::nullopt;
}

std::string IpAddress::text() const {
    // The zeroed buffer makes a failed inet_ntop give an empty string.
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family == Family::ipv4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::size_t IpAddressHash::operator()(const IpAddress& a) const {
    std::uint64_t halves[2];
    std::memcpy(halves, a.bytes.data(), sizeof halves);
    // The family is mixed in, so equal bytes under different families usually hash apart.
    return std::hash<std::uint64_t>()(halves[0] * 0x9e3779b97f4a7c15ull ^ halves[1]) ^
           static_cast<std::size_t>(a.family);
}

std::optional<IpPacket> parseIpPacket(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    switch (bytes[0] >> 4) {
        case 4: return ipv4(bytes);
        case 6: return ipv6(bytes);
        default: return std::nullopt;
    }
}

}  // namespace platform::netext
