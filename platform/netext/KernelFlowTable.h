// The flows of the kernel flow source (KernelFlowSource.h) and what becomes of each packet that the kernel
// queues for them. The source feeds it the packets with payload of unjudged connections and the provider's
// verdicts; it answers with a verdict for each packet, sooner or later, and with the requests to hand to
// the provider host.
//
// A flow is one TCP connection that this machine opened, known by its four endpoint values. Its first data
// packet makes it known. Its data packets are held, and their bytes gathered in sequence order, until the
// flow's name is known or there is a reason to stop (FlowOpening.h): the end of the HTTP request header, the
// end of the TLS record that holds the ClientHello, bytes that are neither, the end of the flow (FIN), data
// sent with the SYN (TCP Fast Open: nothing more comes before the held SYN goes), kMaxOpeningBytes, or
// `gatherWait` after the first data. Then the flow is named: by the name its own bytes carry, else by the
// name that its user's own DNS answers gave its remote address; and the provider is asked about the new
// flow, then about the first bytes, cut to the peek size that the new-flow verdict asked for. Its verdict
// releases the held packets and marks the connection allowed, or drops them and resets the connection. A
// flow whose verdict has not come `verdictWait` after the provider was first asked is let through, and its
// request is withdrawn.
//
// Packets without payload are not held and make no flow; a bare FIN is held only behind data that waits.
//
// Decisions kept once a flow is known (written down in docs/design.md):
// - at most `maxFlows` flows; a new one pushes out the decided flow idle longest (the kernel keeps its
//   verdict on the connection), or, when every one waits for its verdict, the one idle longest, which is
//   let through unjudged (with the held packets' bound per user, one user's flood alone cannot do that to
//   another user's flow);
// - at most `maxHeldPerFlow` packets held per flow; reaching it ends the gathering, later ones are dropped,
//   and TCP sends them again;
// - at most `maxHeldPerUser` packets held for the unjudged flows of one user (the kernel's queue is shared,
//   and lets everything through unjudged when it is full); reaching it ends the gathering of that user's
//   flows, later packets of theirs are dropped, and TCP sends them again;
// - a known flow idle for `idleTime` is forgotten; if it sends data later, it is judged then;
// - a decided flow's verdict applies to packets that continue its byte stream (a new connection on the same
//   endpoints starts at a sequence number of its own, so it is judged as a new flow).
//
// Not safe for concurrent use: the source uses it on its one thread. Times are passed in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/netext/FlowOpening.h"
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
    // The packet opens its connection (a SYN with data): whatever else judges new connections must see it.
    bool opensConnection = false;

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
    // The name that the user's own DNS answers gave the remote address, if any.
    using NameLookup = std::function<std::optional<std::string>(std::optional<std::uint32_t> user,
                                                                const IpAddress& remote)>;

    struct Limits {
        std::size_t maxFlows = 16384;
        std::size_t maxHeldPerFlow = 64;
        std::size_t maxHeldPerUser = 1024;
        std::size_t maxGatherBytes = kMaxOpeningBytes;
        std::chrono::milliseconds gatherWait{1000};
        std::chrono::milliseconds verdictWait{10000};
        std::chrono::milliseconds idleTime{120000};
    };

    // A packet as the kernel queued it: its id, its mark, and the user of the socket that sent it.
    struct Queued {
        std::uint32_t id = 0;
        std::uint32_t mark = 0;
        std::optional<std::uint32_t> user;
    };

    struct Output {
        std::vector<PacketVerdict> verdicts;
        std::vector<FlowRequest> requests;
        std::vector<std::string> logLines;
    };

    KernelFlowTable();
    explicit KernelFlowTable(Limits limits) : limits_(limits) {}

    // A packet that this machine sends on a connection it opened.
    void packet(const Queued& queued, const IpPacket& packet, const NameLookup& names, Clock::time_point now,
                Output& out);
    // The provider's answers to the requests (none: no provider runs).
    void newFlowVerdict(const FlowKey& key, std::uint64_t serial, std::optional<NEFilterNewFlowVerdict> verdict,
                        Clock::time_point now, Output& out);
    void dataVerdict(const FlowKey& key, std::uint64_t serial, NEFilterDataVerdict verdict, Clock::time_point now,
                     Output& out);
    // Asks about flows whose gathering has waited long enough, lets through what waited too long for its
    // verdict and forgets idle flows.
    void tick(Clock::time_point now, const NameLookup& names, Output& out);
    // Lets through everything held and withdraws every request; the table is empty afterwards.
    void releaseAll(Output& out);

    // When tick() has something to do next; none while the table is empty.
    std::optional<Clock::time_point> nextWakeUp() const;
    std::size_t size() const { return flows_.size(); }

private:
    enum class State { gathering, askingNewFlow, judging, allowed, dropped };

    struct Held {
        std::uint32_t id;
        std::uint32_t mark;
        bool opening;
    };

    using Deadlines = std::multimap<Clock::time_point, std::pair<FlowKey, std::uint64_t>>;

    struct Flow {
        std::uint64_t serial = 0;
        State state = State::gathering;
        std::optional<std::uint32_t> user;
        std::shared_ptr<const NEFilterSocketFlow> flow;
        std::shared_ptr<std::atomic<bool>> withdrawn = std::make_shared<std::atomic<bool>>(false);
        std::string bytes;
        std::uint32_t firstSequence = 0;
        std::uint32_t nextSequence = 0;  // where the gathered bytes go on
        bool dataEnded = false;
        std::vector<Held> held;
        std::optional<Deadlines::iterator> deadline;
        Clock::time_point lastSeen;
        std::list<FlowKey>::iterator age;
    };

    using Flows = std::unordered_map<FlowKey, Flow, FlowKeyHash>;

    static bool decided(const Flow& flow) { return flow.state == State::allowed || flow.state == State::dropped; }
    static bool continues(const Flow& flow, const IpPacket& packet, std::optional<std::uint32_t> user);

    Flow* find(const FlowKey& key, std::uint64_t serial);
    Flows::iterator make(const FlowKey& key, const IpPacket& packet, std::optional<std::uint32_t> user,
                         Clock::time_point now, Output& out);
    void forget(Flows::iterator it, Output& out);
    void setDeadline(const FlowKey& key, Flow& flow, std::optional<Clock::time_point> when);
    void gather(Flow& flow, const IpPacket& packet);
    void askIfGathered(const FlowKey& key, Flow& flow, const NameLookup& names, Clock::time_point now, Output& out);
    void ask(const FlowKey& key, Flow& flow, std::optional<std::string> name, const NameLookup& names,
             Clock::time_point now, Output& out);
    void decide(Flow& flow, bool allow, Output& out);
    void hold(Flow& flow, Held held);
    void releaseHeld(Flow& flow);
    std::list<FlowKey>& agesOf(const Flow& flow);
    static std::uint64_t userKey(std::optional<std::uint32_t> user);
    std::size_t heldBy(std::optional<std::uint32_t> user) const;

    Limits limits_;
    Flows flows_;
    // Least recently seen first: the flows still waiting for a verdict, and the decided ones.
    std::list<FlowKey> waitingAges_;
    std::list<FlowKey> decidedAges_;
    Deadlines deadlines_;
    std::uint64_t nextSerial_ = 1;
    std::optional<Clock::time_point> lastFullLine_;
    // Packets held per user; the key of packets whose user the kernel did not tell is past every uid.
    std::unordered_map<std::uint64_t, std::size_t> heldByUser_;
};

}  // namespace platform::netext
