// Stands in for NetworkExtension's NEFilterFlow: what the filter is told about one network flow.
//
// A flow source (the kernel's, or the flow socket of the tests and the demo) makes each flow and hands it
// to the filter; the filter only reads it. A flow never changes after it is made, so any thread may read it at
// once. Flows are reference objects on macOS: they are neither copied nor moved here, which also keeps a
// socket flow from being sliced into a bare flow. A macOS build would wrap the NEFilterFlow object.
#pragma once

#include <optional>

#include "platform/netext/NENetworkRule.h"
#include "platform/netext/URL.h"

namespace platform::netext {

class NEFilterFlow {
public:
    explicit NEFilterFlow(std::optional<netext::URL> url = std::nullopt,
                          NETrafficDirection direction = NETrafficDirection::outbound)
        : url_(std::move(url)), direction_(direction) {}
    virtual ~NEFilterFlow() = default;
    NEFilterFlow(const NEFilterFlow&) = delete;
    NEFilterFlow& operator=(const NEFilterFlow&) = delete;

    // The URL the system attributes to the flow, when it knows one.
    const std::optional<netext::URL>& URL() const { return url_; }
    // Which way the flow was opened: outbound for a connection this machine made. Every flow handed to a
    // filter is outbound here, since the system hands it only what its rules ask for.
    NETrafficDirection direction() const { return direction_; }

private:
    std::optional<netext::URL> url_;
    NETrafficDirection direction_;
};

}  // namespace platform::netext
