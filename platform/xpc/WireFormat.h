// Internal: the frames on a connection's socket.
//
// A frame is a 4-byte little-endian body length, then the body. The body starts with a type byte:
//   accepted (1)  nothing else; the listener's first frame on a connection it accepted and resumed
//   call     (2)  u64 id, u8 flags (bit 0: a reply is wanted), selector, arguments
//   reply    (3)  u64 id of the call it answers, arguments
// A selector or text is a u32 length and its UTF-8 bytes; arguments are a u32 count, then per argument a
// kind byte (1 text, 2 endpoint) and a u32 length with the bytes. Integers are little-endian. A body
// with bytes left over, an unknown type or kind, a text that is not UTF-8 or an endpoint name that is not
// well formed is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/Arguments.h"

namespace platform::xpc::detail {

inline constexpr std::size_t kFrameHeaderLength = 4;
inline constexpr std::size_t kMaxFrameBodyLength = kMaxMessageLength;

enum class MessageType : std::uint8_t { accepted = 1, call = 2, reply = 3 };

struct Message {
    MessageType type = MessageType::accepted;
    std::uint64_t id = 0;
    bool wantsReply = false;
    std::string selector;
    Arguments arguments;
};

// The body length of a call, header not included.
std::size_t callBodyLength(std::string_view selector, const Arguments& arguments);

// Whole frames, header included.
std::string encodeAccepted();
std::string encodeCall(std::uint64_t id, bool wantsReply, std::string_view selector, const Arguments& arguments);
std::string encodeReply(std::uint64_t id, const Arguments& arguments);
// Sets the id of a frame made by encodeCall, so that a call is encoded before its id is known.
void setCallId(std::string& frame, std::uint64_t id);

// Decodes a frame body; nullopt with `problem` set when it is malformed.
std::optional<Message> decode(std::string_view body, std::string& problem);

// The body length in a frame header.
std::uint32_t bodyLength(const char* header);

}  // namespace platform::xpc::detail
