// A source of flows that the provider host starts beside its flow socket: it hands the flows it sees to
// the host (FlowSink.h) while the provider runs. KernelFlowSource is the one there is.
//
// Threading: the host calls these from its threads, one call at a time; a source does its work on threads
// of its own. The destructor stops the source for good and leaves nothing of it behind in the system.
#pragma once

#include "platform/netext/FlowSink.h"

namespace platform::netext {

class FlowSource {
public:
    virtual ~FlowSource() = default;

    // The provider has started: hand flows to `sink` from now on. The sink outlives the source.
    virtual void providerStarted(FlowSink& sink) = 0;
    // The provider is about to stop: once this returns no more flows are handed over, and every flow
    // still waiting for a verdict has been let through. Must not wait for the provider thread, which
    // calls it.
    virtual void providerStopping() = 0;
};

}  // namespace platform::netext
