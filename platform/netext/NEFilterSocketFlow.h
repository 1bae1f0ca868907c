// Stands in for NetworkExtension's NEFilterSocketFlow: a flow of a socket, with its two endpoints when the
// system knows them, and possibly the host name that the application asked to connect to. Read-only after it
// is made, like every flow (NEFilterFlow.h).
#pragma once

#include <optional>
#include <string>

#include "platform/netext/NEFilterFlow.h"
#include "platform/netext/NWHostEndpoint.h"

namespace platform::netext {

class NEFilterSocketFlow : public NEFilterFlow {
public:
    explicit NEFilterSocketFlow(std::optional<netext::URL> url = std::nullopt,
                                std::optional<std::string> remoteHostname = std::nullopt,
                                std::optional<NWHostEndpoint> remoteEndpoint = std::nullopt,
                                std::optional<NWHostEndpoint> localEndpoint = std::nullopt,
                                NETrafficDirection direction = NETrafficDirection::outbound)
        : NEFilterFlow(std::move(url), direction),
          remoteHostname_(std::move(remoteHostname)),
          remoteEndpoint_(std::move(remoteEndpoint)),
          localEndpoint_(std::move(localEndpoint)) {}

    // The host name the application resolved to reach the remote end, when the system knows it.
    const std::optional<std::string>& remoteHostname() const { return remoteHostname_; }
    // The remote and the local end of the socket (address text and port), when the system knows them.
    const std::optional<NWHostEndpoint>& remoteEndpoint() const { return remoteEndpoint_; }
    const std::optional<NWHostEndpoint>& localEndpoint() const { return localEndpoint_; }

private:
    std::optional<std::string> remoteHostname_;
    std::optional<NWHostEndpoint> remoteEndpoint_;
    std::optional<NWHostEndpoint> localEndpoint_;
};

}  // namespace platform::netext
