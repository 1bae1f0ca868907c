/*
 * Builds and parses the frames described in WireFormat.h. Writers append little-endian integers
 * and length-prefixed bytes. Each encoder first computes the exact body length, so `startFrame`
 * can write the header and reserve the whole frame once. `Cursor` reads the same fields back from
 * a body without copying, and `decode` dispatches on the type byte, checks each field and rejects
 * bytes left over. `setCallId` patches the id of an already encoded call.
 */
#include "platform/xpc/WireFormat.h"
#include "platform/text/Utf8.h"

#include <cstring>

namespace platform::xpc::detail {

namespace {

// The 4-byte header plus the type byte, so the call id occupies frame bytes 5 to 12.
constexpr std::size_t kIdOffset = kFrameHeaderLength + 1;

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void putU32(std::string& out, std::uint32_t v) {
    char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                 static_cast<char>(v >> 24)};
    out.append(b, 4);
}

// Low half first, the order `Cursor::u64` reads back.
void putU64(std::string& out, std::uint64_t v) {
    putU32(out, static_cast<std::uint32_t>(v));
    putU32(out, static_cast<std::uint32_t>(v >> 32));
}

void putBytes(std::string& out, std::string_view bytes) {
    putU32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}

// Must match what `putArguments` writes: 4 bytes for the count, then per argument a kind byte, a
// 4-byte length and the bytes. One text "hi" gives 4 + 5 + 2 = 11.
std::size_t argumentsSize(const Arguments& arguments) {
    std::size_t size = 4;
    for (const Value& v : arguments)
        size += 5 + (std::holds_alternative<std::string>(v) ? std::get<std::string>(v).size()
                                                             : std::get<Endpoint>(v).name().size());
    return size;
}

void putArguments(std::string& out, const Arguments& arguments) {
    putU32(out, static_cast<std::uint32_t>(arguments.size()));
    for (const Value& v : arguments) {
        out.push_back(static_cast<char>(kindOf(v)));
        if (const auto* text = std::get_if<std::string>(&v))
            putBytes(out, *text);
        else
            putBytes(out, std::get<Endpoint>(v).name());
    }
}

// `bodySize` counts the type byte pushed here, so the caller's size includes it and must equal
// everything appended afterwards.
std::string startFrame(MessageType type, std::size_t bodySize) {
    std::string out;
    out.reserve(kFrameHeaderLength + bodySize);
    putU32(out, static_cast<std::uint32_t>(bodySize));
    out.push_back(static_cast<char>(type));
    return out;
}

class Cursor {
public:
    explicit Cursor(std::string_view bytes) : rest_(bytes) {}

    // Each reader returns false when too few bytes remain; on success it consumes exactly the
    // field.
    bool u8(std::uint8_t& v) {
        if (rest_.empty()) return false;
        v = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (rest_.size() < 4) return false;
        v = bodyLength(rest_.data());
        rest_.remove_prefix(4);
        return true;
    }
    bool u64(std::uint64_t& v) {
        std::uint32_t low, high;
        if (!u32(low) || !u32(high)) return false;
        v = (static_cast<std::uint64_t>(high) << 32) | low;
        return true;
    }
    // The view points into the decoded body, so it is valid only while that body lives.
    bool bytes(std::string_view& v) {
        std::uint32_t n;
        if (!u32(n) || rest_.size() < n) return false;
        v = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return true;
    }
    std::size_t remaining() const { return rest_.size(); }

private:
    std::string_view rest_;
};

// On failure, sets `problem` and returns false through the comma expression; `out` may already
// hold the arguments read before the bad one.
bool readArguments(Cursor& in, Arguments& out, std::string& problem) {
    std::uint32_t count;
    if (!in.u32(count)) return problem = "arguments cut short", false;
    // Every argument takes at least five bytes, so a huge count is caught before anything is reserved.
    if (count > in.remaining() / 5) return problem = "argument count beyond the message", false;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t kind;
        std::string_view bytes;
        if (!in.u8(kind) || !in.bytes(bytes)) return problem = "argument cut short", false;
        if (kind == static_cast<std::uint8_t>(ArgumentKind::text)) {
            if (!text::isValidUtf8(bytes)) return problem = "a text that is not UTF-8", false;
            out.emplace_back(std::string(bytes));
        } else if (kind == static_cast<std::uint8_t>(ArgumentKind::endpoint)) {
            if (!Endpoint::isWellFormedName(bytes)) return problem = "an endpoint that names no listener", false;
            out.emplace_back(Endpoint(std::string(bytes)));
        } else {
            return problem = "unknown argument kind " + std::to_string(kind), false;
        }
    }
    return true;
}

}  // namespace

// Reads four bytes through unsigned char, so bytes of 0x80 or more are not sign-extended.
std::uint32_t bodyLength(const char* header) {
    const auto* b = reinterpret_cast<const unsigned char*>(header);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// A body of 1 byte: the type alone.
std::string encodeAccepted() { return startFrame(MessageType::accepted, 1); }

std::size_t callBodyLength(std::string_view selector, const Arguments& arguments) {
    // Type, id, flags and selector length come to 1 + 8 + 1 + 4 bytes; a selector "hello" with no
    // arguments gives 14 + 5 + 4 = 23.
    return 1 + 8 + 1 + 4 + selector.size() + argumentsSize(arguments);
}

std::string encodeCall(std::uint64_t id, bool wantsReply, std::string_view selector, const Arguments& arguments) {
    std::string out = startFrame(MessageType::call, callBodyLength(selector, arguments));
    putU64(out, id);
    out.push_back(wantsReply ? 1 : 0);
    putBytes(out, selector);
    putArguments(out, arguments);
    return out;
}

std::string encodeReply(std::uint64_t id, const Arguments& arguments) {
    std::string out = startFrame(MessageType::reply, 1 + 8 + argumentsSize(arguments));
    putU64(out, id);
    putArguments(out, arguments);
    return out;
}

// Writes the id in the same little-endian layout as `putU64`; the frame must come from
// `encodeCall`, since only there does the id sit at `kIdOffset`.
void setCallId(std::string& frame, std::uint64_t id) {
    for (std::size_t i = 0; i < 8; ++i) frame[kIdOffset + i] = static_cast<char>(id >> (8 * i));
}

// `body` excludes the 4-byte length header; the selector and arguments are copied out, so the
// message outlives `body`.
std::optional<Message> decode(std::string_view body, std::string& problem) {
    Cursor in(body);
    std::uint8_t type;
    if (!in.u8(type)) return problem = "empty message", std::nullopt;
    Message m;
    switch (type) {
        case static_cast<std::uint8_t>(MessageType::accepted):
            m.type = MessageType::accepted;
            break;
        case static_cast<std::uint8_t>(MessageType::call): {
            m.type = MessageType::call;
            std::uint8_t flags;
            std::string_view selector;
            if (!in.u64(m.id) || !in.u8(flags) || !in.bytes(selector)) return problem = "call cut short", std::nullopt;
            // Only bit 0 is defined, so any other flag value is refused.
            if (flags > 1) return problem = "unknown call flags", std::nullopt;
            if (selector.empty() || !text::isValidUtf8(selector)) return problem = "a selector that is no text", std::nullopt;
            m.wantsReply = flags == 1;
            m.selector = selector;
            if (!readArguments(in, m.arguments, problem)) return std::nullopt;
            break;
        }
        case static_cast<std::uint8_t>(MessageType::reply):
            m.type = MessageType::reply;
            if (!in.u64(m.id)) return problem = "reply cut short", std::nullopt;
            if (!readArguments(in, m.arguments, problem)) return std::nullopt;
            break;
        default:
            return problem = "unknown message type " + std::to_string(type), std::nullopt;
    }
    // A body whose fields all parsed is still refused if anything follows them.
    if (in.remaining() != 0) return problem = "bytes after the end of the message", std::nullopt;
    return m;
}

}  // namespace platform::xpc::detail

namespace platform::xpc {

// The body length of a call, without the 4-byte header.
std::size_t callMessageLength(std::string_view selector, const Arguments& arguments) {
    return detail::callBodyLength(selector, arguments);
}

}  // namespace platform::xpc
