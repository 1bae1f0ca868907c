// Stands in for Network's NWHostEndpoint: one end of a flow, as a host (an address text such as
// "192.0.2.1" or "2001:db8::1", or a name) and a port text ("443").
//
// A plain value, safe to copy to and read on any thread. A macOS build would use
// NWHostEndpoint(hostname:port:) and its hostname and port properties.
#pragma once

#include <string>

namespace platform::netext {

struct NWHostEndpoint {
    std::string hostname;
    std::string port;

    bool operator==(const NWHostEndpoint&) const = default;
};

}  // namespace platform::netext
