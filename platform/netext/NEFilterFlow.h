// Stands in for NetworkExtension's NEFilterFlow: what the filter is told about one network flow.
//
// A flow source (the tests and the demo, until a real one exists) makes each flow and hands it to the
// filter; the filter only reads it. A flow never changes after it is made, so any thread may read it at
// once. Flows are reference objects on macOS: they are neither copied nor moved here, which also keeps a
// socket flow from being sliced into a bare flow. A macOS build would wrap the NEFilterFlow object.
#pragma once

#include <optional>

#include "platform/netext/URL.h"

namespace platform::netext {

class NEFilterFlow {
public:
    explicit NEFilterFlow(std::optional<netext::URL> url = std::nullopt) : url_(std::move(url)) {}
    virtual ~NEFilterFlow() = default;
    NEFilterFlow(const NEFilterFlow&) = delete;
    NEFilterFlow& operator=(const NEFilterFlow&) = delete;

    // The URL the system attributes to the flow, when it knows one.
    const std::optional<netext::URL>& URL() const { return url_; }

private:
    std::optional<netext::URL> url_;
};

}  // namespace platform::netext
