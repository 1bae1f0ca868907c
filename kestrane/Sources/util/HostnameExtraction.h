// Works out the host name of a new outbound flow, so that the filter can judge the flow by its host.
//
// The platform's view of the flow (its URL, or the socket's remote host name) is used when the system
// provides one; otherwise the first outbound bytes that the filter may peek at (up to 1000) are scanned for
// something shaped like a host name: the SNI of a TLS ClientHello, or a name in an HTTP request.
//
// All functions keep no state and may run on any thread at once. extractString() is on the path of every
// flow: it allocates nothing until it has found a name, and reads only inside the buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/netext/NEFilterFlow.h"

namespace kestrane::util {

// The host name (empty when none was found) and, when the platform gave the flow a URL with a host, that
// URL's text.
using HostnameAndUrl = std::pair<std::string, std::optional<std::string>>;

// Prefers what the platform knows of the flow, unless the running system is older than macOS 11, whose
// flows carry nothing usable; falls back to scanning `data`.
HostnameAndUrl extractHostnameAndUrl(const platform::netext::NEFilterFlow& flow, std::span<const std::uint8_t> data);

// The same with the system's age given, so that both kinds of system can be exercised in one process.
HostnameAndUrl extractHostnameAndUrl(const platform::netext::NEFilterFlow& flow, std::span<const std::uint8_t> data,
                                     bool systemOlderThanMacOS11);

// True when the text has at least two non-empty dot-separated labels and the last one is at least two
// user-perceived characters, all letters of any script. The other labels are not examined. UTF-8; bytes
// that are not UTF-8 are no letters.
bool isHostname(std::string_view text);

// The first host name in the bytes, skipping the first two. Names are made of a-z, 0-9, "-" and "_"; every
// other byte separates, a single separator inside a name standing for its dot, and two in a row ending it.
// A name counts only when it is at least five bytes, passes isHostname and is followed by two separators.
std::optional<std::string> extractString(std::span<const std::uint8_t> data);

}  // namespace kestrane::util
