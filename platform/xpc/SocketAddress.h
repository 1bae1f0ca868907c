// Internal: where the sockets of mach services and anonymous listeners live.
//
// A mach service name is a socket file of that name in the installation's XPC folder; an anonymous
// listener's endpoint name is an address in Linux's abstract socket namespace, which needs no file and
// disappears with the socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::xpc::detail {

struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// The address of a mach service's socket file; nullopt with `problem` set for a name that is refused
// (empty, ".", "..", holding "/" or NUL, or too long for a socket path).
std::optional<SocketAddress> machServiceAddress(std::string_view name, std::string& problem);
std::string machServiceSocketPath(std::string_view name);

// nullopt for a name that is not well formed (Endpoint::isWellFormedName).
std::optional<SocketAddress> abstractAddress(std::string_view name);

// A fresh, unguessable endpoint name.
std::string freshEndpointName();

// A connected stream socket (close-on-exec), or -1 with errno set.
int connectTo(const SocketAddress& address);

}  // namespace platform::xpc::detail
