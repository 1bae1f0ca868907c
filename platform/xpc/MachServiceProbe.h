// Whether a mach service has a listener, asked without connecting to it: stands in for launchd's knowledge
// of which services are registered, for the system's side that starts a service and must know when it
// can be reached. Nothing here touches the service (a probe connection would be a client to it).
//
// Linux lists every listening Unix socket in /proc/net/unix; a service listens once a socket bound to its
// file in the XPC folder is listed there in the listening state. Safe from any thread; reads afresh.
// A macOS build needs no counterpart: launchd holds connections until the service checks in.
#pragma once

#include <string_view>

namespace platform::xpc {

bool machServiceIsListening(std::string_view name);

}  // namespace platform::xpc
