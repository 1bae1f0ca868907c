// The provider host as a flow source sees it: where a source hands each new flow and its first outbound
// bytes, as the system hands them to a filter data provider on macOS. ProviderHost implements it.
//
// Threading: both calls may come from any thread and return at once; each queues one provider callback on
// the host's provider thread, behind the flows of every other source. Completions run on that thread right
// after the callback and must not block it. A flow whose `withdrawn` flag is set before its turn comes is
// not shown to the provider and gets no completion: its source has given up waiting for it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/netext/NEFilterDataVerdict.h"
#include "platform/netext/NEFilterFlow.h"
#include "platform/netext/NEFilterNewFlowVerdict.h"

namespace platform::netext {

class FlowSink {
public:
    // The provider's verdict on a new flow; none when no provider runs (stopped, or its start failed), in
    // which case the flow is allowed, as the system passes traffic while no filter runs.
    using NewFlowCompletion = std::function<void(std::optional<NEFilterNewFlowVerdict>)>;
    // The provider's verdict on the flow's first outbound bytes; allow when no provider runs or it failed.
    using DataCompletion = std::function<void(NEFilterDataVerdict)>;
    using Withdrawn = std::shared_ptr<const std::atomic<bool>>;

    virtual ~FlowSink() = default;

    // handleNewFlow of the provider.
    virtual void newFlow(std::shared_ptr<const NEFilterFlow> flow, Withdrawn withdrawn,
                         NewFlowCompletion completion) = 0;
    // handleOutboundData of the provider, with offset 0 and the bytes as given (the source has cut them to
    // the new-flow verdict's peek size).
    virtual void outboundData(std::shared_ptr<const NEFilterFlow> flow, std::string bytes, Withdrawn withdrawn,
                              DataCompletion completion) = 0;
};

}  // namespace platform::netext
