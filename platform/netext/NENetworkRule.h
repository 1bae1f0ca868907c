// Stands in for NetworkExtension's NENetworkRule: which traffic a filter rule matches, by remote and local
// network with their prefix lengths, transport protocol and direction. The enumerations keep the platform's
// raw values, since settings are compared and recorded by them.
//
// A plain value, safe to copy to and read on any thread. A macOS build would make an NENetworkRule with
// init(remoteNetwork:remotePrefix:localNetwork:localPrefix:protocol:direction:), an NWHostEndpoint for
// each network given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::netext {

enum class NENetworkRuleProtocol : std::int64_t { any = 0, TCP = 1, UDP = 2 };

enum class NETrafficDirection : std::int64_t { any = 0, inbound = 1, outbound = 2 };

struct NENetworkRule {
    // A network is an address text ("192.0.2.0", "2001:db8::"); none matches every address.
    std::optional<std::string> remoteNetwork;
    std::uint32_t remotePrefix = 0;
    std::optional<std::string> localNetwork;
    std::uint32_t localPrefix = 0;
    NENetworkRuleProtocol protocol = NENetworkRuleProtocol::any;
    NETrafficDirection direction = NETrafficDirection::any;

    bool operator==(const NENetworkRule&) const = default;
};

}  // namespace platform::netext
