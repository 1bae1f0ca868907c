// The values that travel in calls and replies: texts and endpoints, as the system's NSXPC interfaces
// carry them (NSString and NSXPCListenerEndpoint).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/xpc/Endpoint.h"

namespace platform::xpc {

enum class ArgumentKind : std::uint8_t { text = 1, endpoint = 2 };

using Value = std::variant<std::string, Endpoint>;
using Arguments = std::vector<Value>;

// The longest message that a connection carries, in bytes. A peer closes a connection on which a longer one
// arrives, so a connection refuses to send one (Connection::send), and a caller that must not lose its
// connection checks its call first with callMessageLength.
inline constexpr std::size_t kMaxMessageLength = 16 * 1024 * 1024;

// What a call of `selector` with these arguments takes of kMaxMessageLength.
std::size_t callMessageLength(std::string_view selector, const Arguments& arguments);

ArgumentKind kindOf(const Value& value);
const char* nameOf(ArgumentKind kind);

// Why the arguments do not fit the kinds (count, kind, a text that is not UTF-8, an endpoint name that is
// not well formed); nullopt when they fit.
std::optional<std::string> mismatch(const std::vector<ArgumentKind>& expected, const Arguments& arguments);

// The same for arguments whose texts and endpoints are known to be well formed (decoded from a frame).
std::optional<std::string> kindMismatch(const std::vector<ArgumentKind>& expected, const Arguments& arguments);

}  // namespace platform::xpc
