// The frames on the wire: what is encoded decodes to the same message, and every malformed body is refused
// with a reason.
#include "platform/xpc/WireFormat.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/text/Utf8.h"

namespace platform::xpc::detail {
namespace {

// Lays the value out low byte first, four bytes, so the cases can build bodies by hand.
std::string u32(std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}
// The low half comes first, then the high half.
std::string u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)) + u32(static_cast<std::uint32_t>(v >> 32)); }
// A length-prefixed run of bytes; text() and endpoint() put their argument-kind byte (1 or 2) in
// front of it.
std::string bytes(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())) + std::string(s); }
std::string text(std::string_view s) { return std::string(1, '\1') + bytes(s); }
std::string endpoint(std::string_view s) { return std::string(1, '\2') + bytes(s); }
// A hand-built call body: type byte 2, call id 7, the flags byte, the selector, the argument
// count, then the arguments, which are not checked against count, so the cases can make them
// disagree.
std::string call(std::string_view selector, std::string arguments, std::uint32_t count, char flags = 1) {
    return std::string(1, '\2') + u64(7) + std::string(1, flags) + bytes(selector) + u32(count) + arguments;
}

TEST(WireFormat, WhatIsEncodedDecodesToTheSameMessage) {
    Arguments arguments{std::string("grüße"), Endpoint("vx-xpc-0123"), std::string()};
    // The frame is encoded with id 0 and the id is patched afterwards, so the test checks that
    // setCallId writes the id that decode reads back.
    std::string frame = encodeCall(0, true, "connectBack:reply:", arguments);
    setCallId(frame, 0x0102030405060708u);
    ASSERT_EQ(bodyLength(frame.data()), frame.size() - kFrameHeaderLength);
    std::string problem;
    // decode() takes the body only, so the frame header is cut off first.
    auto decoded = decode(std::string_view(frame).substr(kFrameHeaderLength), problem);
    ASSERT_TRUE(decoded) << problem;
    EXPECT_EQ(decoded->type, MessageType::call);
    EXPECT_EQ(decoded->id, 0x0102030405060708u);
    EXPECT_TRUE(decoded->wantsReply);
    EXPECT_EQ(decoded->selector, "connectBack:reply:");
    EXPECT_EQ(decoded->arguments, arguments);

    frame = encodeReply(42, {std::string("uuid-text")});
    decoded = decode(std::string_view(frame).substr(kFrameHeaderLength), problem);
    ASSERT_TRUE(decoded) << problem;
    EXPECT_EQ(decoded->type, MessageType::reply);
    EXPECT_EQ(decoded->id, 42u);
    EXPECT_EQ(decoded->arguments, Arguments{std::string("uuid-text")});

    // The acceptance message carries neither an id nor arguments; only its type is checked.
    frame = encodeAccepted();
    decoded = decode(std::string_view(frame).substr(kFrameHeaderLength), problem);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, MessageType::accepted);
}

TEST(WireFormat, MalformedBodiesAreRefusedWithAReason) {
    struct Case {
        const char* what;
        std::string body;
        const char* problem;
    };
    const Case cases[] = {
        {"empty", "", "empty message"},
        {"unknown type", "\x09", "unknown message type 9"},
        {"acceptance with more", std::string("\x01\x00", 2), "bytes after the end of the message"},
        {"call cut short", std::string("\x02\x01\x02\x03", 4), "call cut short"},
        {"unknown flags", call("note:", text("x"), 1, 2), "unknown call flags"},
        {"empty selector", call("", "", 0), "a selector that is no text"},
        {"selector not UTF-8", call("no\xff:", "", 0), "a selector that is no text"},
        {"selector beyond the body", std::string(1, '\2') + u64(1) + '\1' + u32(100) + "ab", "call cut short"},
        {"huge argument count", call("note:", text("x"), 0xFFFFFFFFu), "argument count beyond the message"},
        {"argument count too high", call("note:", text("x"), 2), "argument count beyond the message"},
        {"argument count too low", call("note:", text("x") + text("y"), 1), "bytes after the end of the message"},
        {"unknown kind", call("note:", std::string(1, '\3') + bytes("x"), 1), "unknown argument kind 3"},
        {"text beyond the body", call("note:", std::string(1, '\1') + u32(1000) + "abc", 1), "argument cut short"},
        {"overlong UTF-8", call("note:", text("\xC0\xAF"), 1), "a text that is not UTF-8"},
        {"surrogate", call("note:", text("\xED\xA0\x80"), 1), "a text that is not UTF-8"},
        {"above U+10FFFF", call("note:", text("\xF4\x90\x80\x80"), 1), "a text that is not UTF-8"},
        {"cut sequence", call("note:", text("\xE2\x82"), 1), "a text that is not UTF-8"},
        {"endpoint with a slash", call("connectBack:reply:", endpoint("a/b"), 1), "an endpoint that names no listener"},
        {"empty endpoint", call("connectBack:reply:", endpoint(""), 1), "an endpoint that names no listener"},
        {"reply cut short", std::string("\x03\x01", 2), "reply cut short"},
        {"reply with more", std::string(1, '\3') + u64(1) + u32(0) + "x", "bytes after the end of the message"},
    };
    // Each case checks both that decoding fails and the exact reason it gives; problem starts
    // empty for every case.
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_FALSE(decode(c.body, problem)) << c.what;
        EXPECT_EQ(problem, c.problem) << c.what;
    }
}

// Both ends of the range are checked: U+10FFFF and U+FFFF pass, while overlong forms, surrogates,
// lead bytes of F5 and above, lone continuation bytes and cut sequences fail.
TEST(WireFormat, Utf8IsCheckedStrictly) {
    for (std::string_view valid : {"", "plain", "é", "€", "𝄞", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF", "a\0b"})
        EXPECT_TRUE(text::isValidUtf8(valid)) << valid;
    for (std::string_view invalid : {"\x80", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF",
                                     "\xF5\x80\x80\x80", "\xFF", "\xC3", "\xE2\x28\xA1"})
        EXPECT_FALSE(text::isValidUtf8(invalid));
}

}  // namespace
}  // namespace platform::xpc::detail
