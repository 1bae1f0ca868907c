// Does the system's part for one filter data provider: starts it, feeds it the flows of the flow source and
// stops it when asked, as NetworkExtension does on macOS (see NEProvider.h for how an extension gets one).
//
// The flow source is a Unix-domain stream socket (FlowSourceMessage.h holds its messages). It stands in for
// the kernel, so a connecting peer must run as root or as the installation's flow source user, and meet the
// peer requirement (platform/xpc/PeerCheck.h), before anything else happens; a refused peer is closed with
// one log line. One user holds at most half of the connections, so that another allowed user always finds
// room; a connection that sends no whole request for the idle time-out, or leaves its answers unread that
// long, is closed with a log line. On a connection, flows are judged one after another, in the order
// sent, and each gets one answer, which names the flow's request id when it carried one: the host makes an
// NEFilterSocketFlow (or a plain NEFilterFlow), calls handleNewFlow and, when that verdict filters outbound
// data, handleOutboundData with offset 0 and the first min(peekOutboundBytes, n) bytes, whose verdict it
// answers; otherwise it answers "allow". A "stop"
// calls stopFilter and is answered once its completion has run; from then on, and while the provider's
// start has failed, flows are allowed without asking the provider, as when no filter runs. A malformed or
// oversized message closes its connection with a log line; other connections go on.
//
// Beside the socket, the host runs the installation's other flow source (FlowSource.h; the kernel's, when
// the installation turns it on): it is made when the host starts, told when the provider has started and
// before it stops, and its flows reach the same provider (FlowSink.h).
//
// Threading: the provider sees one call at a time: every callback holds the host's provider lock, on
// whichever thread it runs. startFilter, stopFilter and the other flow source's flows run on the host's one
// provider thread; the flows of a connection run on that connection's own thread, which reads them, judges
// them one after another in the order sent and writes their answers in that order (those of one read in one
// write), so a connection may send flows without waiting for each answer. Flows of several connections and
// sources interleave. No flow reaches the provider before the start completion has run (flows that arrive
// earlier wait for it), and none after stopFilter has been called: the state changes under the provider
// lock. The destructor stops listening, closes every connection and joins every thread; a provider callback
// under way finishes first (it does not call stopFilter).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/netext/FlowSource.h"
#include "platform/netext/NEFilterDataProvider.h"
#include "platform/xpc/PeerCheck.h"

namespace platform::netext {

class ProviderHost {
public:
    struct Options {
        std::string socketPath;
        xpc::PeerRequirement peerRequirement;
        // Makes the other flow source; empty: none.
        std::function<std::unique_ptr<FlowSource>()> makeFlowSource;
        // The user besides root who may speak on the socket; none: root alone.
        std::optional<uid_t> flowSourceUser;
        // How long a connection may go without a whole request, or leave its answers unread.
        std::chrono::seconds idleTimeout{30};

        // The installation's flowSourceSocket, peer requirement, flow source user, idle time-out and, when
        // it is turned on, kernel flow source.
        static Options installed();
    };

    ProviderHost(std::shared_ptr<NEFilterDataProvider> provider, Options options);
    ~ProviderHost();
    ProviderHost(const ProviderHost&) = delete;
    ProviderHost& operator=(const ProviderHost&) = delete;

    // Opens the flow source (its folder is made when missing; a socket left behind is replaced) and starts
    // the provider. False, with a log line, when the socket cannot be opened; the provider is not started.
    bool start();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::netext
