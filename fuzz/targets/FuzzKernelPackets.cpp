// Fuzzes what the kernel flow source reads from the network: the packets that the kernel queues and logs,
// the DNS answers in them, and the flow table that the queued ones drive. Input: one packet, from its
// network header on; its first byte past the IP header's also chooses how the provider answers.
#include <cstdint>
#include <span>

#include "platform/netext/DnsAnswer.h"
#include "platform/netext/DnsNameCache.h"
#include "platform/netext/IpPacket.h"
#include "platform/netext/KernelFlowTable.h"

using namespace platform::netext;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    static DnsNameCache names(64);
    static KernelFlowTable table([] {
        KernelFlowTable::Limits l;
        l.maxFlows = 32;
        l.maxHeldPerFlow = 4;
        return l;
    }());
    static std::uint32_t id = 0;
    static auto now = KernelFlowTable::Clock::time_point{};
    now += std::chrono::milliseconds(size);

    for (const auto& a : parseDnsAnswer(bytes)) names.add(a.address, a.name, a.ttl, now);
    for (const auto& a : parseDnsAnswersOverTcp(bytes)) names.add(a.address, a.name, a.ttl, now);

    auto packet = parseIpPacket(bytes);
    if (!packet) return 0;
    if (!packet->payload.empty() && (packet->payload.data() < data || packet->payload.data() + packet->payload.size() > data + size))
        __builtin_trap();
    for (const auto& a : packet->protocol == TransportProtocol::udp ? parseDnsAnswer(packet->payload)
                                                                     : parseDnsAnswersOverTcp(packet->payload))
        names.add(a.address, a.name, a.ttl, now);
    if (packet->protocol != TransportProtocol::tcp) return 0;

    KernelFlowTable::Output out;
    table.packet(++id, 0, *packet, names, now, out);
    const std::uint8_t choice = packet->payload.empty() ? 0 : packet->payload[0];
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
    table.tick(now, out);
    return 0;
}
