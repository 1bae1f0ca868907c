// The flows of the kernel flow source (KernelFlowSource.h) and what becomes of each packet that the kernel
// queues for them. The source feeds it packets and the provider's verdicts; it answers with a verdict for
// each packet, sooner or later, and with the requests to hand to the provider host.
//
// A flow is one TCP connection that this machine opened, known by its four endpoint values. Its first
// queued packet makes it known and asks the provider about the new flow. Packets without data go on at
// once (the connection stays unjudged); packets with data (or the end of the flow) are held, and their data
// gathered in sequence order, until the peek is complete: the provider's peek size is reached, the
// application has pushed what it had (PSH), sent it with its SYN (TCP Fast Open) or ended the flow (FIN).
// Then the provider is asked about the data. Its verdict releases the held packets and marks the
// connection allowed, or drops them and resets the connection. A flow that sends no data for `emptyPacketsBeforeJudging` packets is judged without
// data, so that every flow gets a verdict. A flow whose verdict has not come `verdictWait` after its first
// held packet is let through, and its request is withdrawn.
//
// Decisions kept once a flow is known (written down in docs/design.md):
// - at most `maxFlows` flows; a new one pushes out the one idle longest, which, if it was still waiting,
//   is let through unjudged;
// - at most `maxHeldPerFlow` packets held per flow; later ones are dropped, and TCP sends them again;
// - a known flow idle for `idleTime` is forgotten; if it sends data later, it is judged then.
//
// Not safe for concurrent use: the source uses it on its one thread. Times are passed in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/netext/DnsNameCache.h"
#include "platform/netext/IpPacket.h"
#include "platform/netext/NEFilterDataVerdict.h"
#include "platform/netext/NEFilterNewFlowVerdict.h"
#include "platform/netext/NEFilterSocketFlow.h"

namespace platform::netext {

struct FlowKey {
    IpAddress local;
    IpAddress remote;
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;

    bool operator==(const FlowKey&) const = default;
    // "<remote>:<port> from <local>:<port>", IPv6 addresses in brackets.
    std::string text() const;
};

struct FlowKeyHash {
    std::size_t operator()(const FlowKey& k) const;
};

enum class PacketAction : std::uint8_t {
    pass,             // this packet goes on; its connection stays unjudged
    allowConnection,  // it goes on, and so does every later packet of its connection, unasked
    resetConnection,  // it is dropped, the connection is reset towards the local application, and so is every
                      // later packet of it
    drop,             // it is dropped
};

struct PacketVerdict {
    std::uint32_t id = 0;
    std::uint32_t mark = 0;  // the packet's mark as it was queued
    PacketAction action = PacketAction::pass;

    bool operator==(const PacketVerdict&) const = default;
};

struct FlowRequest {
    enum class Kind { newFlow, outboundData };
    Kind kind = Kind::newFlow;
    FlowKey key;
    std::uint64_t serial = 0;  // tells the flow's verdicts from those of an earlier flow on the same endpoints
    std::shared_ptr<const NEFilterSocketFlow> flow;
    std::string bytes;  // outboundData only: the first outbound bytes, at most the peek size
    std::shared_ptr<std::atomic<bool>> withdrawn;
};

class KernelFlowTable {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t maxFlows = 16384;
        std::size_t maxHeldPerFlow = 64;
        // The most bytes gathered before the provider has said how many it wants.
        std::size_t maxPeekBytes = 16 * 1024;
        unsigned emptyPacketsBeforeJudging = 8;
        std::chrono::milliseconds verdictWait{10000};
        std::chrono::milliseconds idleTime{120000};
    };

    struct Output {
        std::vector<PacketVerdict> verdicts;
        std::vector<FlowRequest> requests;
        std::vector<std::string> logLines;
    };

    KernelFlowTable();
    explicit KernelFlowTable(Limits limits) : limits_(limits) {}

    // A packet that this machine sends on a connection it opened; its remote host name comes from `names`.
    void packet(std::uint32_t id, std::uint32_t mark, const IpPacket& packet, const DnsNameCache& names,
                Clock::time_point now, Output& out);
    // The provider's answers to the requests (none: no provider runs).
    void newFlowVerdict(const FlowKey& key, std::uint64_t serial, std::optional<NEFilterNewFlowVerdict> verdict,
                        Clock::time_point now, Output& out);
    void dataVerdict(const FlowKey& key, std::uint64_t serial, NEFilterDataVerdict verdict, Clock::time_point now,
                     Output& out);
    // Lets through what waited too long and forgets idle flows.
    void tick(Clock::time_point now, Output& out);
    // Lets through everything held and withdraws every request; the table is empty afterwards.
    void releaseAll(Output& out);

    // When tick() has something to do next; none while the table is empty.
    std::optional<Clock::time_point> nextWakeUp() const;
    std::size_t size() const { return flows_.size(); }

private:
    enum class State { askingNewFlow, collecting, judging, allowed, dropped };

    struct Held {
        std::uint32_t id;
        std::uint32_t mark;
    };

    struct Flow {
        std::uint64_t serial = 0;
        State state = State::askingNewFlow;
        std::shared_ptr<const NEFilterSocketFlow> flow;
        std::shared_ptr<std::atomic<bool>> withdrawn = std::make_shared<std::atomic<bool>>(false);
        std::size_t peek = 0;
        std::string bytes;
        std::optional<std::uint32_t> nextSequence;  // where the gathered bytes go on
        bool dataEnded = false;
        unsigned emptyPackets = 0;
        std::vector<Held> held;
        std::optional<Clock::time_point> deadline;
        Clock::time_point lastSeen;
        std::list<FlowKey>::iterator age;
    };

    using Flows = std::unordered_map<FlowKey, Flow, FlowKeyHash>;

    Flow* find(const FlowKey& key, std::uint64_t serial);
    Flows::iterator make(const FlowKey& key, const DnsNameCache& names, Clock::time_point now, Output& out);
    void forget(Flows::iterator it, Output& out);
    void gather(Flow& flow, const IpPacket& packet);
    void judgeIfReady(const FlowKey& key, Flow& flow, Clock::time_point now, Output& out);
    void decide(Flow& flow, bool allow, Output& out);

    Limits limits_;
    Flows flows_;
    std::list<FlowKey> ages_;  // least recently seen first
    std::multimap<Clock::time_point, std::pair<FlowKey, std::uint64_t>> deadlines_;
    std::uint64_t nextSerial_ = 1;
    std::optional<Clock::time_point> lastFullLine_;
};

}  // namespace platform::netext
