#include "platform/xpc/Arguments.h"

#include <cstring>

namespace platform::xpc {

ArgumentKind kindOf(const Value& value) {
    return std::holds_alternative<std::string>(value) ? ArgumentKind::text : ArgumentKind::endpoint;
}

const char* nameOf(ArgumentKind kind) { return kind == ArgumentKind::text ? "text" : "endpoint"; }

std::optional<std::string> mismatch(const std::vector<ArgumentKind>& expected, const Arguments& arguments) {
    if (arguments.size() != expected.size())
        return std::to_string(arguments.size()) + " arguments where " + std::to_string(expected.size()) +
               " are expected";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Value& value = arguments[i];
        if (kindOf(value) != expected[i])
            return "argument " + std::to_string(i + 1) + " is " + nameOf(kindOf(value)) + " where " +
                   nameOf(expected[i]) + " is expected";
        if (const auto* text = std::get_if<std::string>(&value); text && !isValidUtf8(*text))
            return "argument " + std::to_string(i + 1) + " is not UTF-8";
        if (const auto* endpoint = std::get_if<Endpoint>(&value);
            endpoint && !Endpoint::isWellFormedName(endpoint->name()))
            return "argument " + std::to_string(i + 1) + " is an endpoint that names no listener";
    }
    return std::nullopt;
}

std::optional<std::string> kindMismatch(const std::vector<ArgumentKind>& expected, const Arguments& arguments) {
    if (arguments.size() != expected.size())
        return std::to_string(arguments.size()) + " arguments where " + std::to_string(expected.size()) +
               " are expected";
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (kindOf(arguments[i]) != expected[i])
            return "argument " + std::to_string(i + 1) + " is " + nameOf(kindOf(arguments[i])) + " where " +
                   nameOf(expected[i]) + " is expected";
    return std::nullopt;
}

bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Texts are mostly ASCII: eight bytes at a time while no byte has its high bit set.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080u) break;
            p += 8;
        }
        if (p == end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;   // overlong
            if (c == 0xED) high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;   // overlong
            if (c == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += length;
    }
    return true;
}

}  // namespace platform::xpc
