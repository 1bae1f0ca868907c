// The system's side of the content filter on Linux: this machine's new outbound TCP flows, taken from the
// kernel through netfilter's NFQUEUE and handed to the provider host as NetworkExtension hands a filter
// data provider its socket flows on macOS, with the verdicts enforced in the kernel.
//
// While the provider runs and the saved filter configuration is enabled and filters sockets
// (FilterPreferences.h; looked at once a second), the source binds its queue and log group and installs
// its rules (NetfilterRules.h); when the configuration is no longer enabled or the provider stops, it
// removes them and lets through whatever it held. When it is made, it removes rules of ours that an
// earlier run left behind (a crash), whatever the configuration says, unless another process reads the
// queue: those rules are then that process's own.
//
// Each flow becomes an NEFilterSocketFlow with its remote and local endpoints, the outbound direction and,
// as its remote host name, the name that its own first bytes carry (the HTTP Host header, the TLS server
// name: FlowOpening.h) or, when they carry none, the name that the DNS answers to its own user's queries
// gave the remote address (DnsNameCache.h). Only data packets of unjudged connections reach the queue (the
// rules let packets without payload pass); KernelFlowTable.h says which are held and when the provider is
// asked. Allowed connections are marked so that their later packets skip the queue, dropped ones are reset
// towards the local application. Sockets that carry the own-traffic mark (the filter's own look-ups, see
// ownTrafficSocketMark) are never queued, so the filter never waits for itself.
//
// Fail-open throughout: while nobody reads the queue (stopped, crashed) the rules' bypass flag lets
// packets through; a full queue or socket lets them through; a flow without a verdict within its wait is
// let through; rules that cannot be installed leave the machine unfiltered, with a log line.
//
// Threading: one thread of its own reads the kernel and keeps the flows and the names; the provider's
// answers are applied at once on the provider thread, under the lock that the source's thread holds while
// it works (one thread hop less for every verdict). providerStarted and
// providerStopping may be called from any thread; providerStopping waits until the rules are gone and the
// held packets are released. Needs root (CAP_NET_ADMIN); without it, it logs why and does nothing. A macOS
// build has none of this: the NetworkExtension framework is the system's side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/netext/FlowSource.h"
#include "platform/netext/KernelFlowTable.h"
#include "platform/netext/NetfilterRules.h"

namespace platform::netext {

class KernelFlowSource : public FlowSource {
public:
    struct Options {
        std::uint16_t queue = 0;
        std::vector<std::string> interfaces;  // empty: every interface
        bool ipv4 = true;
        bool ipv6 = true;
        FlowMarks marks;
        // Whether the saved configuration asks for flows now.
        std::function<bool()> configurationEnabled;
        std::chrono::milliseconds configurationCheckInterval{1000};
        std::uint32_t queueLength = 4096;
        KernelFlowTable::Limits limits;

        // The installation's settings and the saved filter configuration.
        static Options installed();
    };

    explicit KernelFlowSource(Options options);
    ~KernelFlowSource() override;
    KernelFlowSource(const KernelFlowSource&) = delete;
    KernelFlowSource& operator=(const KernelFlowSource&) = delete;

    void providerStarted(FlowSink& sink) override;
    void providerStopping() override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::netext
