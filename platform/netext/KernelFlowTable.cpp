#include "platform/netext/KernelFlowTable.h"

#include <algorithm>

namespace platform::netext {

namespace {

std::string endpointText(const IpAddress& address, std::uint16_t port) {
    std::string host = address.family == IpAddress::Family::ipv6 ? "[" + address.text() + "]" : address.text();
    return host + ":" + std::to_string(port);
}

constexpr auto kFullLineInterval = std::chrono::seconds(10);

}  // namespace

KernelFlowTable::KernelFlowTable() : KernelFlowTable(Limits{}) {}

std::string FlowKey::text() const { return endpointText(remote, remotePort) + " from " + endpointText(local, localPort); }

std::size_t FlowKeyHash::operator()(const FlowKey& k) const {
    IpAddressHash h;
    return h(k.local) * 31 ^ h(k.remote) ^ (static_cast<std::size_t>(k.localPort) << 16 | k.remotePort);
}

KernelFlowTable::Flow* KernelFlowTable::find(const FlowKey& key, std::uint64_t serial) {
    auto it = flows_.find(key);
    return it != flows_.end() && it->second.serial == serial ? &it->second : nullptr;
}

KernelFlowTable::Flows::iterator KernelFlowTable::make(const FlowKey& key, const DnsNameCache& names,
                                                       Clock::time_point now, Output& out) {
    if (flows_.size() >= limits_.maxFlows && !ages_.empty()) {
        auto oldest = flows_.find(ages_.front());
        State state = oldest->second.state;
        if (state != State::allowed && state != State::dropped &&
            (!lastFullLine_ || now - *lastFullLine_ >= kFullLineInterval)) {
            lastFullLine_ = now;
            out.logLines.push_back("Kernel flow source: " + std::to_string(limits_.maxFlows) +
                                   " flows are known at once; the flow to " + oldest->first.text() +
                                   ", idle longest, is let through unjudged");
        }
        forget(oldest, out);
    }
    Flow flow;
    flow.serial = nextSerial_++;
    flow.flow = std::make_shared<const NEFilterSocketFlow>(
        std::nullopt, names.nameFor(key.remote, now),
        NWHostEndpoint{key.remote.text(), std::to_string(key.remotePort)},
        NWHostEndpoint{key.local.text(), std::to_string(key.localPort)}, NETrafficDirection::outbound);
    flow.peek = limits_.maxPeekBytes;
    flow.lastSeen = now;
    ages_.push_back(key);
    flow.age = std::prev(ages_.end());
    out.requests.push_back({FlowRequest::Kind::newFlow, key, flow.serial, flow.flow, {}, flow.withdrawn});
    return flows_.emplace(key, std::move(flow)).first;
}

void KernelFlowTable::forget(Flows::iterator it, Output& out) {
    Flow& flow = it->second;
    if (flow.state != State::allowed && flow.state != State::dropped) {
        flow.withdrawn->store(true);
        for (const Held& h : flow.held) out.verdicts.push_back({h.id, h.mark, PacketAction::allowConnection});
    }
    ages_.erase(flow.age);
    flows_.erase(it);
}

void KernelFlowTable::packet(std::uint32_t id, std::uint32_t mark, const IpPacket& packet, const DnsNameCache& names,
                             Clock::time_point now, Output& out) {
    FlowKey key{packet.source, packet.destination, packet.sourcePort, packet.destinationPort};
    const bool opening = (packet.tcpFlags & (tcpflag::syn | tcpflag::ack)) == tcpflag::syn;
    auto it = flows_.find(key);
    // A connection that opens on the endpoints of a decided one is a new flow.
    if (it != flows_.end() && opening &&
        (it->second.state == State::allowed || it->second.state == State::dropped)) {
        forget(it, out);
        it = flows_.end();
    }
    if (it == flows_.end()) it = make(key, names, now, out);
    Flow& flow = it->second;
    flow.lastSeen = now;
    ages_.splice(ages_.end(), ages_, flow.age);

    if (flow.state == State::allowed) {
        out.verdicts.push_back({id, mark, PacketAction::allowConnection});
        return;
    }
    if (flow.state == State::dropped) {
        out.verdicts.push_back({id, mark, PacketAction::resetConnection});
        return;
    }
    const bool carries = !packet.payload.empty() || (packet.tcpFlags & tcpflag::fin);
    if (!carries) {
        out.verdicts.push_back({id, mark, PacketAction::pass});
        if (!opening) ++flow.emptyPackets;
        judgeIfReady(key, flow, now, out);
        return;
    }
    if (flow.held.size() >= limits_.maxHeldPerFlow) {
        out.verdicts.push_back({id, mark, PacketAction::drop});
        return;
    }
    flow.held.push_back({id, mark});
    if (!flow.deadline) {
        flow.deadline = now + limits_.verdictWait;
        deadlines_.emplace(*flow.deadline, std::make_pair(key, flow.serial));
    }
    if (flow.state != State::judging) gather(flow, packet);
    judgeIfReady(key, flow, now, out);
}

void KernelFlowTable::gather(Flow& flow, const IpPacket& packet) {
    if (packet.tcpFlags & tcpflag::fin) flow.dataEnded = true;
    if (packet.payload.empty()) return;
    // Data in the SYN itself (TCP Fast Open) is a whole first write, and starts after the SYN's own number;
    // nothing more comes before the handshake, which waits for the held SYN.
    const bool withSyn = packet.tcpFlags & tcpflag::syn;
    if (withSyn) flow.dataEnded = true;
    const std::uint32_t sequence = packet.tcpSequence + (withSyn ? 1 : 0);
    if (!flow.nextSequence) flow.nextSequence = sequence;
    // Only what continues the gathered bytes: a segment sent again overlaps them, one that overtook an
    // earlier one leaves a gap.
    auto offset = static_cast<std::int32_t>(*flow.nextSequence - sequence);
    if (offset < 0 || static_cast<std::size_t>(offset) >= packet.payload.size()) return;
    auto fresh = packet.payload.subspan(static_cast<std::size_t>(offset));
    std::size_t room = flow.peek > flow.bytes.size() ? flow.peek - flow.bytes.size() : 0;
    flow.bytes.append(reinterpret_cast<const char*>(fresh.data()), std::min(room, fresh.size()));
    *flow.nextSequence += static_cast<std::uint32_t>(fresh.size());
    if (packet.tcpFlags & tcpflag::psh) flow.dataEnded = true;
}

void KernelFlowTable::judgeIfReady(const FlowKey& key, Flow& flow, Clock::time_point now, Output& out) {
    if (flow.state != State::collecting) return;
    bool ready = flow.bytes.size() >= flow.peek || flow.dataEnded ||
                 flow.emptyPackets >= limits_.emptyPacketsBeforeJudging;
    if (!ready) return;
    flow.state = State::judging;
    std::string bytes = std::move(flow.bytes);
    if (bytes.size() > flow.peek) bytes.resize(flow.peek);
    flow.bytes = std::string();
    if (!flow.deadline) {
        flow.deadline = now + limits_.verdictWait;
        deadlines_.emplace(*flow.deadline, std::make_pair(key, flow.serial));
    }
    out.requests.push_back({FlowRequest::Kind::outboundData, key, flow.serial, flow.flow, std::move(bytes),
                            flow.withdrawn});
}

void KernelFlowTable::decide(Flow& flow, bool allow, Output& out) {
    flow.state = allow ? State::allowed : State::dropped;
    flow.deadline.reset();
    for (std::size_t i = 0; i < flow.held.size(); ++i) {
        PacketAction action = allow ? PacketAction::allowConnection
                                    : (i == 0 ? PacketAction::resetConnection : PacketAction::drop);
        out.verdicts.push_back({flow.held[i].id, flow.held[i].mark, action});
    }
    flow.held.clear();
    flow.held.shrink_to_fit();
    flow.bytes = std::string();
}

void KernelFlowTable::newFlowVerdict(const FlowKey& key, std::uint64_t serial,
                                     std::optional<NEFilterNewFlowVerdict> verdict, Clock::time_point now,
                                     Output& out) {
    Flow* flow = find(key, serial);
    if (!flow || flow->state != State::askingNewFlow) return;
    if (!verdict || !verdict->filterOutbound) {
        decide(*flow, true, out);
        return;
    }
    flow->peek = std::min(verdict->peekOutboundBytes, limits_.maxPeekBytes);
    if (flow->bytes.size() > flow->peek) flow->bytes.resize(flow->peek);
    flow->state = State::collecting;
    judgeIfReady(key, *flow, now, out);
}

void KernelFlowTable::dataVerdict(const FlowKey& key, std::uint64_t serial, NEFilterDataVerdict verdict,
                                  Clock::time_point, Output& out) {
    Flow* flow = find(key, serial);
    if (!flow || flow->state != State::judging) return;
    decide(*flow, verdict.allows(), out);
}

void KernelFlowTable::tick(Clock::time_point now, Output& out) {
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        auto [when, ref] = *deadlines_.begin();
        deadlines_.erase(deadlines_.begin());
        Flow* flow = find(ref.first, ref.second);
        if (!flow || flow->deadline != when) continue;
        flow->withdrawn->store(true);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.verdictWait).count();
        out.logLines.push_back("Kernel flow source: no verdict within " + std::to_string(seconds) +
                               " seconds for the flow to " + ref.first.text() + "; it is let through");
        decide(*flow, true, out);
    }
    while (!ages_.empty()) {
        auto it = flows_.find(ages_.front());
        if (it->second.lastSeen + limits_.idleTime > now) break;
        forget(it, out);
    }
}

void KernelFlowTable::releaseAll(Output& out) {
    for (auto& [key, flow] : flows_) {
        if (flow.state == State::allowed || flow.state == State::dropped) continue;
        flow.withdrawn->store(true);
        for (const Held& h : flow.held) out.verdicts.push_back({h.id, h.mark, PacketAction::allowConnection});
    }
    flows_.clear();
    ages_.clear();
    deadlines_.clear();
}

std::optional<KernelFlowTable::Clock::time_point> KernelFlowTable::nextWakeUp() const {
    std::optional<Clock::time_point> next;
    if (!deadlines_.empty()) next = deadlines_.begin()->first;
    if (!ages_.empty()) {
        auto idle = flows_.find(ages_.front())->second.lastSeen + limits_.idleTime;
        if (!next || idle < *next) next = idle;
    }
    return next;
}

}  // namespace platform::netext
