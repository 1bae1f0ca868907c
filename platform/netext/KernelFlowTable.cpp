/*
 * Keeps the state of each outbound TCP flow being judged, keyed by its endpoints, and turns queued
 * packets and provider answers into an Output of packet verdicts, provider requests and log lines
 * for the caller to apply. A flow gathers its data packets, holding them, until its bytes name it
 * or gathering stops. It then asks about the new flow and, if the provider wants them, about its
 * first bytes. The answer releases the held packets as allowed or reset. Time-ordered deadlines
 * drive the gathering and verdict waits through tick, while waiting and decided recency lists
 * drive idle expiry and eviction when the table is full.
 */
#include "platform/netext/KernelFlowTable.h"

#include <algorithm>

namespace platform::netext {

namespace {

std::string endpointText(const IpAddress& address, std::uint16_t port) {
    std::string host = address.family == IpAddress::Family::ipv6 ? "[" + address.text() + "]" : address.text();
    return host + ":" + std::to_string(port);
}

constexpr auto kFullLineInterval = std::chrono::seconds(10);

FlowOpening openingOf(const std::string& bytes) {
    return readFlowOpening(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

KernelFlowTable::KernelFlowTable() : KernelFlowTable(Limits{}) {}

std::string FlowKey::text() const { return endpointText(remote, remotePort) + " from " + endpointText(local, localPort); }

std::size_t FlowKeyHash::operator()(const FlowKey& k) const {
    IpAddressHash h;
    return h(k.local) * 31 ^ h(k.remote) ^ (static_cast<std::size_t>(k.localPort) << 16 | k.remotePort);
}

// The serial tells a flow apart from a later one on the same endpoints. For example, if flow 7 is
// forgotten and flow 8 takes its key, a late verdict for 7 finds nothing.
KernelFlowTable::Flow* KernelFlowTable::find(const FlowKey& key, std::uint64_t serial) {
    auto it = flows_.find(key);
    return it != flows_.end() && it->second.serial == serial ? &it->second : nullptr;
}

// A packet of the flow's own connection: from the same user, and where its byte stream was or might have got
// to meanwhile. A new connection on the same endpoints starts from a random sequence number, which lands
// there about once in 4096.
bool KernelFlowTable::continues(const Flow& flow, const IpPacket& packet, std::optional<std::uint32_t> user) {
    // The offsets use unsigned wraparound. With firstSequence 1000, nextSequence 1500 and a window
    // of 2^20, a packet at 1200 gives 200 ≤ 500 + 1048576, so it continues. A packet at 900 wraps
    // to 2^32 − 100, so it does not.
    constexpr std::uint32_t kAhead = 1u << 20;
    if (user != flow.user) return false;
    const std::uint32_t offset = packet.tcpSequence + ((packet.tcpFlags & tcpflag::syn) ? 1 : 0) - flow.firstSequence;
    return offset <= flow.nextSequence - flow.firstSequence + kAhead;
}

KernelFlowTable::Flows::iterator KernelFlowTable::make(const FlowKey& key, const IpPacket& packet,
                                                       std::optional<std::uint32_t> user, Clock::time_point now,
                                                       Output& out) {
    // A decided flow is forgotten first: the kernel keeps its verdict on the connection.
    if (flows_.size() >= limits_.maxFlows && !(decidedAges_.empty() && waitingAges_.empty())) {
        auto oldest = flows_.find(decidedAges_.empty() ? waitingAges_.front() : decidedAges_.front());
        // Evicting an undecided flow lets its packets through unjudged, so that case is logged, at
        // most once every 10 seconds.
        if (!decided(oldest->second) && (!lastFullLine_ || now - *lastFullLine_ >= kFullLineInterval)) {
            lastFullLine_ = now;
            out.logLines.push_back("Kernel flow source: " + std::to_string(limits_.maxFlows) +
                                   " flows are known at once; the flow to " + oldest->first.text() +
                                   ", idle longest, is let through unjudged");
        }
        forget(oldest, out);
    }
    Flow flow;
    flow.serial = nextSerial_++;
    flow.user = user;
    // A SYN takes one sequence number, so the first data byte sits one past the SYN's sequence.
    flow.firstSequence = packet.tcpSequence + ((packet.tcpFlags & tcpflag::syn) ? 1 : 0);
    flow.nextSequence = flow.firstSequence;
    flow.lastSeen = now;
    waitingAges_.push_back(key);
    flow.age = std::prev(waitingAges_.end());
    auto it = flows_.emplace(key, std::move(flow)).first;
    // The first deadline bounds gathering: when it passes, tick asks with whatever bytes are
    // there.
    setDeadline(key, it->second, now + limits_.gatherWait);
    return it;
}

std::list<FlowKey>& KernelFlowTable::agesOf(const Flow& flow) {
    return decided(flow) ? decidedAges_ : waitingAges_;
}

std::uint64_t KernelFlowTable::userKey(std::optional<std::uint32_t> user) {
    // A missing user maps to 2^32, outside every uint32 value, so all unknown-user flows share one
    // count. For example, user 1000 → 1000 and no user → 4294967296.
    return user ? *user : std::uint64_t{1} << 32;
}

std::size_t KernelFlowTable::heldBy(std::optional<std::uint32_t> user) const {
    auto found = heldByUser_.find(userKey(user));
    return found == heldByUser_.end() ? 0 : found->second;
}

void KernelFlowTable::hold(Flow& flow, Held held) {
    flow.held.push_back(held);
    ++heldByUser_[userKey(flow.user)];
}

// Subtracts the whole held batch at once and erases a count that reaches zero, so heldByUser_
// keeps only users with packets held.
void KernelFlowTable::releaseHeld(Flow& flow) {
    if (flow.held.empty()) return;
    auto found = heldByUser_.find(userKey(flow.user));
    found->second -= flow.held.size();
    if (found->second == 0) heldByUser_.erase(found);
    flow.held.clear();
    flow.held.shrink_to_fit();
}

void KernelFlowTable::forget(Flows::iterator it, Output& out) {
    Flow& flow = it->second;
    // An undecided flow is withdrawn from the provider, and its held packets are let through as
    // allowed (fail-open).
    if (!decided(flow)) {
        flow.withdrawn->store(true);
        for (const Held& h : flow.held)
            out.verdicts.push_back({h.id, h.mark, PacketAction::allowConnection, h.opening});
        releaseHeld(flow);
    }
    setDeadline(it->first, flow, std::nullopt);
    // agesOf chooses the list from the flow's state, so it must run before the flow is erased.
    agesOf(flow).erase(flow.age);
    flows_.erase(it);
}

void KernelFlowTable::setDeadline(const FlowKey& key, Flow& flow, std::optional<Clock::time_point> when) {
    // deadlines_ is kept in time order, and each flow keeps the position of its own entry so it
    // can be removed directly. The entry stores the serial so tick can skip stale ones.
    if (flow.deadline) deadlines_.erase(*flow.deadline);
    flow.deadline.reset();
    if (when) flow.deadline = deadlines_.emplace(*when, std::make_pair(key, flow.serial));
}

void KernelFlowTable::packet(const Queued& queued, const IpPacket& packet, const NameLookup& names,
                             Clock::time_point now, Output& out) {
    const FlowKey key{packet.source, packet.destination, packet.sourcePort, packet.destinationPort};
    const bool opening = packet.tcpFlags & tcpflag::syn;
    const bool hasData = !packet.payload.empty();
    auto it = flows_.find(key);
    // Data of another connection on the endpoints of a decided one is a new flow.
    if (it != flows_.end() && hasData && decided(it->second) && !continues(it->second, packet, queued.user)) {
        forget(it, out);
        it = flows_.end();
    }
    if (it == flows_.end()) {
        // Nothing to judge: what carries no data goes on, and the connection stays unjudged.
        if (!hasData) {
            out.verdicts.push_back({queued.id, queued.mark, PacketAction::pass, opening});
            return;
        }
        // The per-user cap is checked before a flow is made, so a user at the cap gets no new flow
        // and the packet is dropped.
        if (heldBy(queued.user) >= limits_.maxHeldPerUser) {
            out.verdicts.push_back({queued.id, queued.mark, PacketAction::drop, opening});
            return;
        }
        it = make(key, packet, queued.user, now, out);
    }
    Flow& flow = it->second;
    flow.lastSeen = now;
    // Moves the flow's entry to the back of its list, so each list's front is the entry touched
    // longest ago.
    agesOf(flow).splice(agesOf(flow).end(), agesOf(flow), flow.age);

    if (flow.state == State::allowed) {
        out.verdicts.push_back({queued.id, queued.mark, PacketAction::allowConnection, opening});
        return;
    }
    if (flow.state == State::dropped) {
        out.verdicts.push_back({queued.id, queued.mark, PacketAction::resetConnection, opening});
        return;
    }
    // An acknowledgement may go on while data waits; a FIN waits behind it.
    if (!hasData && !(packet.tcpFlags & tcpflag::fin)) {
        out.verdicts.push_back({queued.id, queued.mark, PacketAction::pass, opening});
        return;
    }
    // A packet over the per-flow or per-user hold limit is dropped rather than held.
    if (flow.held.size() >= limits_.maxHeldPerFlow || heldBy(flow.user) >= limits_.maxHeldPerUser) {
        out.verdicts.push_back({queued.id, queued.mark, PacketAction::drop, opening});
        return;
    }
    hold(flow, {queued.id, queued.mark, opening});
    // While asking or judging, later data is only held, because gathering has ended.
    if (flow.state == State::gathering) {
        gather(flow, packet);
        askIfGathered(key, flow, names, now, out);
    }
}

void KernelFlowTable::gather(Flow& flow, const IpPacket& packet) {
    if (packet.tcpFlags & tcpflag::fin) flow.dataEnded = true;
    // Data in the SYN itself (TCP Fast Open) is a whole first write; nothing more comes before the
    // handshake, which waits for the held SYN.
    if (packet.tcpFlags & tcpflag::syn) flow.dataEnded = true;
    if (packet.payload.empty()) return;
    // A SYN packet's data starts one past its sequence, because the SYN itself takes one sequence
    // number.
    const std::uint32_t sequence = packet.tcpSequence + ((packet.tcpFlags & tcpflag::syn) ? 1 : 0);
    // Only what continues the gathered bytes: a segment sent again overlaps them, one that overtook an
    // earlier one leaves a gap.
    auto offset = static_cast<std::int32_t>(flow.nextSequence - sequence);
    if (offset < 0 || static_cast<std::size_t>(offset) >= packet.payload.size()) return;
    auto fresh = packet.payload.subspan(static_cast<std::size_t>(offset));
    // Only the bytes that fit are kept, but nextSequence advances by every fresh byte, so later
    // segments still line up. For example, with a 1000-byte cap, 900 bytes gathered and 300 fresh,
    // 100 bytes are appended and nextSequence grows by 300.
    std::size_t room = limits_.maxGatherBytes > flow.bytes.size() ? limits_.maxGatherBytes - flow.bytes.size() : 0;
    flow.bytes.append(reinterpret_cast<const char*>(fresh.data()), std::min(room, fresh.size()));
    flow.nextSequence += static_cast<std::uint32_t>(fresh.size());
}

void KernelFlowTable::askIfGathered(const FlowKey& key, Flow& flow, const NameLookup& names, Clock::time_point now,
                                    Output& out) {
    FlowOpening opening = openingOf(flow.bytes);
    // Asks once the bytes name the flow, are no longer a partial opening, can no longer grow, or
    // hit a hold limit that would make packet() drop further data.
    const bool stop = opening.name || opening.state != FlowOpening::State::partial || flow.dataEnded ||
                      flow.bytes.size() >= limits_.maxGatherBytes || flow.held.size() >= limits_.maxHeldPerFlow ||
                      heldBy(flow.user) >= limits_.maxHeldPerUser;
    if (stop) ask(key, flow, std::move(opening.name), names, now, out);
}

void KernelFlowTable::ask(const FlowKey& key, Flow& flow, std::optional<std::string> name, const NameLookup& names,
                          Clock::time_point now, Output& out) {
    // The flow's own bytes name it; a name learned from DNS only where they name nothing.
    if (!name && names) name = names(flow.user, key.remote);
    // The flow object is shared with the provider's request and keeps the remote name chosen
    // above.
    flow.flow = std::make_shared<const NEFilterSocketFlow>(
        std::nullopt, std::move(name), NWHostEndpoint{key.remote.text(), std::to_string(key.remotePort)},
        NWHostEndpoint{key.local.text(), std::to_string(key.localPort)}, NETrafficDirection::outbound);
    flow.state = State::askingNewFlow;
    // One verdictWait deadline covers both the new-flow answer and the data answer, because
    // newFlowVerdict sets no new one.
    setDeadline(key, flow, now + limits_.verdictWait);
    out.requests.push_back({FlowRequest::Kind::newFlow, key, flow.serial, flow.flow, {}, flow.withdrawn});
}

void KernelFlowTable::decide(Flow& flow, bool allow, Output& out) {
    decidedAges_.splice(decidedAges_.end(), waitingAges_, flow.age);
    flow.state = allow ? State::allowed : State::dropped;
    if (flow.deadline) deadlines_.erase(*flow.deadline);
    flow.deadline.reset();
    for (std::size_t i = 0; i < flow.held.size(); ++i) {
        // On a block, only the first held packet carries the reset; the rest are dropped.
        PacketAction action = allow ? PacketAction::allowConnection
                                    : (i == 0 ? PacketAction::resetConnection : PacketAction::drop);
        out.verdicts.push_back({flow.held[i].id, flow.held[i].mark, action, flow.held[i].opening});
    }
    releaseHeld(flow);
    // Assigning a new empty string releases the gathered bytes' memory, which clear would keep.
    flow.bytes = std::string();
}

void KernelFlowTable::newFlowVerdict(const FlowKey& key, std::uint64_t serial,
                                     std::optional<NEFilterNewFlowVerdict> verdict, Clock::time_point, Output& out) {
    Flow* flow = find(key, serial);
    if (!flow || flow->state != State::askingNewFlow) return;
    // No verdict, or one that does not ask to filter outbound data, allows the flow.
    if (!verdict || !verdict->filterOutbound) {
        decide(*flow, true, out);
        return;
    }
    std::string bytes = std::move(flow->bytes);
    // The provider sees no more than it asked to peek. For example, 1500 gathered bytes with
    // peekOutboundBytes 1024 sends 1024.
    if (bytes.size() > verdict->peekOutboundBytes) bytes.resize(verdict->peekOutboundBytes);
    flow->bytes = std::string();
    flow->state = State::judging;
    out.requests.push_back({FlowRequest::Kind::outboundData, key, flow->serial, flow->flow, std::move(bytes),
                            flow->withdrawn});
}

void KernelFlowTable::dataVerdict(const FlowKey& key, std::uint64_t serial, NEFilterDataVerdict verdict,
                                  Clock::time_point, Output& out) {
    Flow* flow = find(key, serial);
    if (!flow || flow->state != State::judging) return;
    decide(*flow, verdict.allows(), out);
}

void KernelFlowTable::tick(Clock::time_point now, const NameLookup& names, Output& out) {
    // Handles every deadline up to now, in time order. Entries whose flow is gone or replaced are
    // only erased.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        auto ref = deadlines_.begin()->second;
        Flow* flow = find(ref.first, ref.second);
        deadlines_.erase(deadlines_.begin());
        if (!flow) continue;
        flow->deadline.reset();
        // An expired gathering wait asks with whatever has been gathered, even with no name found.
        if (flow->state == State::gathering) {
            ask(ref.first, *flow, openingOf(flow->bytes).name, names, now, out);
            continue;
        }
        // An expired verdict wait withdraws the request and lets the flow through (fail-open).
        flow->withdrawn->store(true);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.verdictWait).count();
        out.logLines.push_back("Kernel flow source: no verdict within " + std::to_string(seconds) +
                               " seconds for the flow to " + ref.first.text() + "; it is let through");
        decide(*flow, true, out);
    }
    // Forgets idle flows from each list's front, stopping at the first one seen within idleTime.
    for (std::list<FlowKey>* ages : {&waitingAges_, &decidedAges_}) {
        while (!ages->empty()) {
            auto it = flows_.find(ages->front());
            if (it->second.lastSeen + limits_.idleTime > now) break;
            forget(it, out);
        }
    }
}

void KernelFlowTable::releaseAll(Output& out) {
    // Undecided flows are withdrawn and their held packets allowed. Every container is then
    // cleared at once, so no per-flow bookkeeping is undone.
    for (auto& [key, flow] : flows_) {
        if (decided(flow)) continue;
        flow.withdrawn->store(true);
        for (const Held& h : flow.held)
            out.verdicts.push_back({h.id, h.mark, PacketAction::allowConnection, h.opening});
    }
    flows_.clear();
    waitingAges_.clear();
    decidedAges_.clear();
    deadlines_.clear();
    heldByUser_.clear();
}

// Returns the earliest of the first deadline and each recency list's front idle expiry; it is
// empty when there are no flows.
std::optional<KernelFlowTable::Clock::time_point> KernelFlowTable::nextWakeUp() const {
    std::optional<Clock::time_point> next;
    if (!deadlines_.empty()) next = deadlines_.begin()->first;
    for (const std::list<FlowKey>* ages : {&waitingAges_, &decidedAges_}) {
        if (ages->empty()) continue;
        auto idle = flows_.find(ages->front())->second.lastSeen + limits_.idleTime;
        if (!next || idle < *next) next = idle;
    }
    return next;
}

}  // namespace platform::netext
