// Reads a DNS answer that this machine received, for the addresses it gives the name that was asked
// for: the question's name, followed through the answer's CNAME chain to the A and AAAA records at its
// end. The answer comes from the network, so nothing in it is trusted: names are read with bounded
// compression, anything that does not hold together ends the reading, and only what was read whole counts.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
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

// The addresses of one DNS message (as UDP carries it). Nothing for a query, an error answer, an answer
// without a question, or names that are not printable ASCII.
std::vector<ResolvedAddress> parseDnsAnswer(std::span<const std::uint8_t> message);

// The same for the payload of one TCP segment of a DNS connection: the messages that it holds whole, each
// after its two-byte length. A message split across segments is not read.
std::vector<ResolvedAddress> parseDnsAnswersOverTcp(std::span<const std::uint8_t> payload);

}  // namespace platform::netext
