// Stands in for NetworkExtension's NEFilterNewFlowVerdict in its filter-data form: what a filter data
// provider answers for a new flow, namely which directions it wants to see and how many bytes of each.
//
// A plain value, safe to copy to and read on any thread. A macOS build would call
// NEFilterNewFlowVerdict.filterDataVerdict(withFilterInbound:peekInboundBytes:filterOutbound:peekOutboundBytes:).
#pragma once

#include <cstddef>

namespace platform::netext {

struct NEFilterNewFlowVerdict {
    bool filterInbound = false;
    std::size_t peekInboundBytes = 0;
    bool filterOutbound = false;
    std::size_t peekOutboundBytes = 0;

    static NEFilterNewFlowVerdict filterDataVerdict(bool filterInbound, std::size_t peekInboundBytes,
                                                    bool filterOutbound, std::size_t peekOutboundBytes) {
        return {filterInbound, peekInboundBytes, filterOutbound, peekOutboundBytes};
    }

    bool operator==(const NEFilterNewFlowVerdict&) const = default;
};

}  // namespace platform::netext
