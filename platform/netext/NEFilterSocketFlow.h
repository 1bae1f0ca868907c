// Stands in for NetworkExtension's NEFilterSocketFlow: a flow of a socket, which may carry the host name
// that the application asked to connect to. Read-only after it is made, like every flow (NEFilterFlow.h).
#pragma once

#include <optional>
#include <string>

#include "platform/netext/NEFilterFlow.h"

namespace platform::netext {

class NEFilterSocketFlow : public NEFilterFlow {
public:
    explicit NEFilterSocketFlow(std::optional<netext::URL> url = std::nullopt,
                                std::optional<std::string> remoteHostname = std::nullopt)
        : NEFilterFlow(std::move(url)), remoteHostname_(std::move(remoteHostname)) {}

    // The host name the application resolved to reach the remote end, when the system knows it.
    const std::optional<std::string>& remoteHostname() const { return remoteHostname_; }

private:
    std::optional<std::string> remoteHostname_;
};

}  // namespace platform::netext
