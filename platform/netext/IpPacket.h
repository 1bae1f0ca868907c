// The parts of an IPv4 or IPv6 packet that the kernel flow source reads: addresses, the TCP or UDP ports,
// the TCP flags and the transport payload. The packets come from the kernel (queued or logged, starting at
// the network header) and may be cut short by the copy range; nothing is trusted: a packet that does not
// hold together is no packet.
//
// Pure functions and plain values, safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace platform::netext {

struct IpAddress {
    enum class Family : std::uint8_t { ipv4, ipv6 };
    Family family = Family::ipv4;
    // IPv4 uses the first 4 bytes; the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4(std::span<const std::uint8_t, 4> b);
    static IpAddress v6(std::span<const std::uint8_t, 16> b);
    // Parses "192.0.2.1" or "2001:db8::1".
    static std::optional<IpAddress> fromText(const std::string& text);

    // "192.0.2.1", "2001:db8::1".
    std::string text() const;

    bool operator==(const IpAddress&) const = default;
};

struct IpAddressHash {
    std::size_t operator()(const IpAddress& a) const;
};

enum class TransportProtocol : std::uint8_t { tcp, udp };

namespace tcpflag {
inline constexpr std::uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10;
}

struct IpPacket {
    TransportProtocol protocol = TransportProtocol::tcp;
    IpAddress source;
    IpAddress destination;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::uint8_t tcpFlags = 0;       // TCP only
    std::uint32_t tcpSequence = 0;   // TCP only
    // What the packet carries after the TCP or UDP header, as far as the copy holds it.
    std::span<const std::uint8_t> payload;
};

// The TCP or UDP packet in the bytes; none for anything else (other protocols, fragments after the first,
// headers cut short or inconsistent). The payload points into `bytes`.
std::optional<IpPacket> parseIpPacket(std::span<const std::uint8_t> bytes);

}  // namespace platform::netext
