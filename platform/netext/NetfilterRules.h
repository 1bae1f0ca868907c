// The netfilter rules of the kernel flow source, installed and removed through iptables-restore (and
// ip6tables-restore) so that each change is one transaction.
//
// Everything lives in chains of our own, named below; the built-in chains only get a jump to them at their
// top, and nothing else on the machine is touched. In the filter table, "vx-filter-flows" (from OUTPUT, on
// the chosen interfaces) hands the packets with payload that this machine sends on a TCP connection it
// opened to the queue, with the bypass flag: while nobody reads the queue, packets go on. Packets without
// payload (the handshake, acknowledgements) go on unasked; so do packets of connections marked allowed and
// of sockets carrying the own-traffic mark; those of connections marked dropped are rejected with a TCP
// reset towards the local application. A packet that the queue sends through the chain again with a verdict
// mark has its connection marked accordingly (or is let on, for a single packet); one that the queue lets go
// on with the allowed mark has its connection marked on its way out, in the mangle table's
// "vx-filter-unmark" (from POSTROUTING), which also clears the verdict marks from every packet before it
// leaves. "vx-filter-dns-queries" (from OUTPUT, ahead of the flows) copies the DNS queries that the machine
// sends, UDP and TCP to port 53, to the log group of the queue's number, and "vx-filter-dns" (from INPUT)
// the answers it receives, from port 53; neither holds a packet.
//
// The functions that build texts are pure; install and remove run the programs and block for their
// duration (tens of milliseconds). Safe from any thread; calls that change the rules should not overlap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Outcome.h"

namespace platform::netext {

enum class IpFamily { ipv4, ipv6 };

// The mark bits that the rules and the queue's verdicts share (installation setting VX_KERNEL_FLOW_MARK_BIT).
struct FlowMarks {
    std::uint32_t allowed = 0;  // connection: let through unasked
    std::uint32_t dropped = 0;  // connection: reset
    std::uint32_t passed = 0;   // packet: judged, goes on once
    std::uint32_t own = 0;      // socket: the filter's own traffic

    static FlowMarks fromLowestBit(unsigned bit);
    // The three verdict bits together (not `own`, which belongs to the sockets that carry it).
    std::uint32_t verdictBits() const { return allowed | dropped | passed; }
};

struct NetfilterRuleOptions {
    std::uint16_t queue = 0;
    std::vector<std::string> interfaces;  // empty: every interface
    FlowMarks marks;
};

inline constexpr std::string_view kFlowChain = "vx-filter-flows";
inline constexpr std::string_view kDnsChain = "vx-filter-dns";
inline constexpr std::string_view kDnsQueryChain = "vx-filter-dns-queries";
inline constexpr std::string_view kUnmarkChain = "vx-filter-unmark";

// The restore input (for --noflush) that removes what iptables-save shows of ours: the jumps to our chains
// from any other chain, then our chains themselves. Empty when nothing of ours is there.
std::string removalScript(std::string_view saved);

// The restore input that installs our rules, after removing what `saved` shows of ours.
std::string installScript(IpFamily family, const NetfilterRuleOptions& options, std::string_view saved);

// True when iptables-save's output shows anything of ours.
bool showsOurRules(std::string_view saved);

// What iptables-save (ip6tables-save) prints now, or why it cannot run.
foundation::Outcome<std::string> savedRules(IpFamily family);

// Install and remove for one family; false, with `why` (the program's own words), when the change failed,
// in which case nothing was changed.
bool installRules(IpFamily family, const NetfilterRuleOptions& options, std::string* why);
bool removeRules(IpFamily family, std::string* why);

}  // namespace platform::netext
