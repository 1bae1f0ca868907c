// The messages of the flow source's socket, shared by the provider host and FlowSourceClient.
//
// Every message, in both directions, is a frame: a 4-byte big-endian length, then that many bytes of body.
// A request body starts with its kind as a short text (1 length byte, then the text):
//   "socket-flow" or "flow", then the URL text and the remote host name, each a flag byte (0 none, 1 some)
//   and, when some, a 4-byte big-endian length and the bytes; then the first outbound bytes as a 4-byte
//   length and the bytes. A plain "flow" carries no remote host name.
//   "socket-flow#" or "flow#": the same with a request id, 8 bytes big-endian right after the kind.
//   "stop": nothing follows.
// An answer body is the text "allow" or "drop" for a flow, followed by its 8-byte request id when the flow
// carried one, and "stopped" for "stop".
//
// A client may send requests without waiting for answers. Each connection's answers come in the order of
// its requests; the id lets a pipelining client name the flow of each answer without counting, and a
// request without one is answered exactly as by a host that knows no ids.
// Everything here is a pure function, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform::netext {

// The largest body either side accepts; a longer frame is refused before it is read.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxUrlBytes = 8 * 1024;
inline constexpr std::size_t kMaxHostnameBytes = 1024;
// The first outbound bytes of a flow; a provider peeks at no more than this.
inline constexpr std::size_t kMaxFlowBytes = 16 * 1024;

struct FlowMessage {
    bool socketFlow = true;  // an NEFilterSocketFlow, or a plain NEFilterFlow
    std::optional<std::string> url;
    std::optional<std::string> remoteHostname;
    std::string bytes;
    // Echoed by the answer; none: the answer is the verdict alone.
    std::optional<std::uint64_t> requestId = std::nullopt;

    bool operator==(const FlowMessage&) const = default;
};

struct StopMessage {
    bool operator==(const StopMessage&) const = default;
};

using FlowSourceRequest = std::variant<FlowMessage, StopMessage>;

// The body of a request. Fields over their limits are encoded as given, so that tests can send them.
std::string encodeRequest(const FlowSourceRequest& request);

// The request of a body, or why the body is no request.
std::variant<FlowSourceRequest, std::string> decodeRequest(std::string_view body);

struct FlowSourceAnswer {
    std::string text;  // "allow", "drop" or "stopped"
    std::optional<std::uint64_t> requestId = std::nullopt;

    bool operator==(const FlowSourceAnswer&) const = default;
};

// The body of an answer; a request id goes only with "allow" or "drop".
std::string encodeAnswer(const FlowSourceAnswer& answer);

// The answer of a body, or why the body is no answer.
std::variant<FlowSourceAnswer, std::string> decodeAnswer(std::string_view body);

// The frame holding the body.
std::string frame(std::string_view body);

// The length that a frame's 4-byte header announces.
std::uint32_t frameLength(const unsigned char header[4]);

// The frame at the front of bytes as they arrive: whole (its body; the next starts 4 + length bytes on),
// not whole yet, or announcing more than kMaxMessageBytes, which no side reads.
struct FrameCut {
    enum class State { whole, incomplete, oversized };
    State state = State::incomplete;
    std::string_view body;
    std::uint32_t length = 0;  // as announced, once the header is there
};
FrameCut cutFrame(std::string_view bytes);

}  // namespace platform::netext
