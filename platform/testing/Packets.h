// Test support: the bytes of IPv4 and IPv6 packets and of DNS answers, as the kernel hands them to the
// kernel flow source, for tests of the code that reads them and for tests that send answers themselves.
// Checksums are left zero: nothing that reads these checks them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::testing {

struct PacketFields {
    bool tcp = true;  // else UDP
    std::string source = "10.0.0.2";
    std::string destination = "192.0.2.10";  // IPv6 when either address has a ":"
    std::uint16_t sourcePort = 40000;
    std::uint16_t destinationPort = 443;
    std::uint8_t tcpFlags = 0x10;  // ACK
    std::uint32_t sequence = 1000;
    std::string payload;
};

std::vector<std::uint8_t> ipPacket(const PacketFields& fields);

struct DnsRecord {
    enum class Type { a, aaaa, cname, txt };
    std::string owner;
    Type type = Type::a;
    std::string value;  // an address text, the CNAME's target name, or the text
    std::uint32_t ttl = 300;
};

// A DNS response to one question for `question` (of type A or AAAA), with the records in its answer section.
// Names after the question's are written as pointers to it where they repeat it.
std::vector<std::uint8_t> dnsAnswer(const std::string& question, const std::vector<DnsRecord>& answers,
                                    std::uint16_t rcode = 0, std::uint16_t id = 0x4d2e,
                                    DnsRecord::Type questionType = DnsRecord::Type::a);

// A DNS query, with recursion desired, for one question.
std::vector<std::uint8_t> dnsQuery(const std::string& question, std::uint16_t id,
                                   DnsRecord::Type type = DnsRecord::Type::a);

}  // namespace platform::testing
