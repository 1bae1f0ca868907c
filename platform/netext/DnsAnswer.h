// Reads a DNS message that this machine sent or received: a query's id and question, and for an answer,
// the name that was asked for each of its addresses: the question's name, followed through the answer's
// CNAME chain to the A and AAAA records at its end. The message comes from the network, so nothing in it
// is trusted: names are read with bounded compression, anything that does not hold together ends the
// reading, and only what was read whole counts.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/netext/IpPacket.h"

namespace platform::netext {

struct ResolvedAddress {
    IpAddress address;
    // The name the question asked for, in lower case, without the final dot.
    std::string name;
    // The least time to live along the chain that led to the address, in seconds.
    std::uint32_t ttl = 0;

    bool operator==(const ResolvedAddress&) const = default;
};

struct DnsMessage {
    std::uint16_t id = 0;
    bool response = false;
    // The first question: its name in lower case without the final dot, and its type.
    std::string question;
    std::uint16_t questionType = 0;
    // An answer's addresses; none for a query, an error answer or an answer without address records.
    std::vector<ResolvedAddress> addresses;

    bool operator==(const DnsMessage&) const = default;
};

// One DNS message as UDP carries it. None for what is no standard query or answer (another opcode, no
// question, a question name that is not printable ASCII) or does not hold together.
std::optional<DnsMessage> parseDnsMessage(std::span<const std::uint8_t> message);

// The messages of one TCP segment of a DNS connection that it holds whole, each after its two-byte length.
// A message split across segments is not read.
std::vector<DnsMessage> parseDnsMessagesOverTcp(std::span<const std::uint8_t> payload);

}  // namespace platform::netext
