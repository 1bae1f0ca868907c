// Fuzzes what the kernel flow source reads from the network: the packets that the kernel queues and logs,
// the DNS queries and answers in them, the first bytes of a flow, and the flow table that the queued
// packets drive. Input: one packet, from its network header on; its first byte past the IP header's also
// chooses how the provider answers and which user sent it.
#include <cstdint>
#include <span>

#include "platform/netext/DnsAnswer.h"
#include "platform/netext/DnsNameCache.h"
#include "platform/netext/FlowOpening.h"
#include "platform/netext/IpPacket.h"
#include "platform/netext/KernelFlowTable.h"

using namespace platform::netext;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    static DnsNameCache names(64, 16);
    static KernelFlowTable table([] {
        KernelFlowTable::Limits l;
        l.maxFlows = 32;
        l.maxHeldPerFlow = 4;
        return l;
    }());
    static std::uint32_t id = 0;
    static auto now = KernelFlowTable::Clock::time_point{};
    now += std::chrono::milliseconds(size);

    auto opening = readFlowOpening(bytes);
    if (opening.name && (opening.name->empty() || opening.name->size() > 253)) __builtin_trap();
    parseDnsMessage(bytes);
    parseDnsMessagesOverTcp(bytes);

    auto packet = parseIpPacket(bytes);
    if (!packet) return 0;
    if (!packet->payload.empty() && (packet->payload.data() < data || packet->payload.data() + packet->payload.size() > data + size))
        __builtin_trap();
    const std::uint8_t choice = packet->payload.empty() ? 0 : packet->payload[0];
    const std::uint32_t user = choice & 8 ? 1000 : 65534;
    // The packet both as a query this machine sent and as an answer it received, so that answers find
    // queries to answer.
    std::vector<DnsMessage> messages;
    if (packet->protocol == TransportProtocol::udp) {
        if (auto one = parseDnsMessage(packet->payload)) messages.push_back(*one);
    } else {
        messages = parseDnsMessagesOverTcp(packet->payload);
    }
    const DnsEndpoints endpoints{packet->source, packet->destination, packet->sourcePort, packet->destinationPort,
                                 packet->protocol == TransportProtocol::tcp};
    for (DnsMessage m : messages) {
        m.response = false;
        names.query(user, endpoints, m, now);
        m.response = true;
        names.answer(endpoints, m, now);
    }
    if (packet->protocol != TransportProtocol::tcp) return 0;

    const KernelFlowTable::NameLookup lookup = [](std::optional<std::uint32_t> who, const IpAddress& remote) {
        return who ? names.nameFor(*who, remote, now) : std::nullopt;
    };
    KernelFlowTable::Output out;
    table.packet({++id, 0, user}, *packet, lookup, now, out);
    for (const FlowRequest& r : out.requests) {
        KernelFlowTable::Output answers;
        if (r.kind == FlowRequest::Kind::newFlow) {
            if (choice & 1)
                table.newFlowVerdict(r.key, r.serial, NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, choice),
                                     now, answers);
        } else if (choice & 2) {
            table.dataVerdict(r.key, r.serial, choice & 4 ? NEFilterDataVerdict::drop() : NEFilterDataVerdict::allow(),
                              now, answers);
        }
    }
    table.tick(now, lookup, out);
    return 0;
}
