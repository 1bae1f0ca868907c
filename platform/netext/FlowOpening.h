// What the first outbound bytes of a TCP flow say before the filter judges it: whether they already hold
// the whole opening message of the two protocols that name their host (an HTTP request header, a TLS
// record with the ClientHello), and the host name that message carries (the Host header, the TLS server
// name). The kernel flow source gathers a flow's bytes until they are whole and gives the flow that name.
//
// The bytes come from the network, so nothing in them is trusted: every length is checked against what
// is there, and a name is kept only when it is made of the characters a host name has (lower-cased, at most
// 253 of them, not an address).
//
// Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace platform::netext {

struct FlowOpening {
    enum class State : std::uint8_t {
        partial,  // the start of an HTTP request or a TLS ClientHello record: more is to come
        whole,    // the whole request header, or the whole record
        other,    // neither: nothing more is worth waiting for
    };
    State state = State::other;
    std::optional<std::string> name;

    bool operator==(const FlowOpening&) const = default;
};

// The most bytes of a ClientHello's record worth waiting for: a record holds at most 16 KiB.
inline constexpr std::size_t kMaxOpeningBytes = 16 * 1024 + 5;

// Reads the flow's first bytes, from the first byte the flow sent. The name is given as soon as the bytes
// hold it, also while the message is still partial.
FlowOpening readFlowOpening(std::span<const std::uint8_t> bytes);

}  // namespace platform::netext
