// Internal: where the sockets of mach services and anonymous listeners live.
//
// A mach service name is a socket file of that name in the installation's XPC folder; an anonymous
// listener's endpoint name is an address in Linux's abstract socket namespace, which needs no file and
// disappears with the socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Outcome.h"

namespace platform::xpc::detail {

struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// The address of a mach service's socket file; a failure saying why for a name that is refused (empty,
// ".", "..", holding "/" or NUL, or too long for a socket path).
foundation::Outcome<SocketAddress> machServiceAddress(std::string_view name);
std::string machServiceSocketPath(std::string_view name);

// nullopt for a name that is not well formed (Endpoint::isWellFormedName).
std::optional<SocketAddress> abstractAddress(std::string_view name);

// A fresh, unguessable endpoint name.
std::string freshEndpointName();

// How long a connect waits for room in a listener's backlog: a peer whose listener never accepts (its
// process hangs) must not hold a caller for good. The same as the write time-out.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// A connected stream socket (close-on-exec), or -1 with errno set: ECONNREFUSED when nobody listens,
// ETIMEDOUT when the listener's backlog stayed full for `limit`, EAGAIN at once when it is full and
// `limit` is zero.
int connectTo(const SocketAddress& address, std::chrono::milliseconds limit = kConnectTimeout);

}  // namespace platform::xpc::detail
