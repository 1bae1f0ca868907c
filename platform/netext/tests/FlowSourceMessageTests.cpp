/*
 * Exercises the wire format between a flow source and its peer: requests (a flow message or a
 * stop), answers (a verdict or "stopped", optionally followed by a request id), and 4-byte
 * big-endian length-prefixed frames. Round trips check that encodeRequest and decodeRequest, and
 * likewise encodeAnswer and decodeAnswer, invert each other. For rejected input the decoders
 * return a std::variant holding an error string, which is matched character for character.
 * cutFrame is fed a stream of arriving bytes and reports whether a whole frame, no whole frame
 * yet, or an over-limit frame sits at the front.
 */
#include "platform/netext/FlowSourceMessage.h"

#include <gtest/gtest.h>

namespace platform::netext {
namespace {

// Builds a 4-byte big-endian number, high byte first; each static_cast<char> keeps only the low 8
// bits of its shifted value, so 0x0304 becomes 00 00 03 04.
std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A message kind as the body starts it: a one-byte length and then the text, so "stop" becomes
// \x04 followed by "stop".
std::string kind(std::string_view k) { return std::string(1, static_cast<char>(k.size())) + std::string(k); }

TEST(FlowSourceMessage, RequestsSurviveTheRoundTrip) {
    // The cases cover an absent versus an empty URL or host name, a payload with an embedded NUL
    // and a 0xff byte (the length argument keeps the NUL), a payload of exactly kMaxFlowBytes, and
    // request ids of 0, distinct bytes and UINT64_MAX next to messages without any id.
    const FlowSourceRequest requests[] = {
        FlowMessage{true, "https://shop.example.org/cart", "shop.example.org", std::string("GET / \0\xff", 8)},
        FlowMessage{true, std::nullopt, std::nullopt, ""},
        FlowMessage{true, "", "", "x"},
        FlowMessage{false, "http://a.example/", std::nullopt, std::string(kMaxFlowBytes, 'b')},
        FlowMessage{true, "https://a.example/", "a.example", "GET", 0},
        FlowMessage{true, std::nullopt, "a.example", "", 0x0102030405060708u},
        FlowMessage{false, std::nullopt, std::nullopt, "x", UINT64_MAX},
        StopMessage{},
    };
    for (const auto& request : requests) {
        auto decoded = decodeRequest(encodeRequest(request));
        // The streamed error string is evaluated only when the assertion fails, so
        // std::get<std::string> runs only when the variant really holds the error.
        ASSERT_TRUE(std::holds_alternative<FlowSourceRequest>(decoded)) << std::get<std::string>(decoded);
        EXPECT_EQ(std::get<FlowSourceRequest>(decoded), request);
    }
}

TEST(FlowSourceMessage, ABodyThatIsNoRequestSaysWhy) {
    // The smallest valid socket-flow body: the kind, a 0 presence flag for the URL, a 0 presence
    // flag for the host name, and a zero length for the outbound bytes.
    const std::string emptyFlow = kind("socket-flow") + '\0' + '\0' + be32(0);
    struct Case {
        std::string body;
        std::string why;
    };
    // As these cases lay it out, a flow body is the kind, an optional URL (a presence byte, then a
    // big-endian length and the bytes), an optional host name encoded the same way, and a
    // big-endian length with the outbound bytes. A kind ending in "#" is followed by an 8-byte
    // request id. "stop#" and a bare "#" are refused as kinds, and the plain "flow" kind refuses a
    // host name.
    const Case cases[] = {
        {"", "the message is empty"},
        {kind("start"), "unknown message kind \"start\""},
        {std::string(1, '\x40') + "stop", "the message kind of 64 bytes is over the limit of 32"},
        {kind("stop") + "x", "a stop message carries nothing"},
        {kind("socket-flow"), "the URL is missing"},
        {kind("socket-flow") + '\x02', "the presence flag of the URL is neither 0 nor 1"},
        {kind("socket-flow") + '\x01' + be32(10) + "short", "the URL is cut short"},
        {kind("socket-flow") + '\x01' + be32(kMaxUrlBytes + 1), "the URL of 8193 bytes is over the limit of 8192"},
        {kind("socket-flow") + '\0' + '\x01' + be32(kMaxHostnameBytes + 1),
         "the remote host name of 1025 bytes is over the limit of 1024"},
        {kind("socket-flow") + '\0' + '\0' + "\x00\x00", "the length of the outbound bytes is cut short"},
        {kind("socket-flow") + '\0' + '\0' + be32(0xFFFFFFFFu),
         "the outbound bytes of 4294967295 bytes is over the limit of 16384"},
        {emptyFlow + "z", "bytes follow the end of the flow"},
        {kind("flow") + '\0' + '\x01' + be32(1) + "h" + be32(0), "a plain flow carries no remote host name"},
        {kind("socket-flow#") + "\0\0\0", "the request id is cut short"},
        {kind("flow#") + std::string(8, '\0') + '\0', "the remote host name is missing"},
        {kind("stop#") + std::string(8, '\0'), "unknown message kind \"stop#\""},
        {kind("#"), "unknown message kind \"#\""},
    };
    for (const Case& c : cases) {
        auto decoded = decodeRequest(c.body);
        ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << c.why;
        EXPECT_EQ(std::get<std::string>(decoded), c.why);
    }
    // This confirms that the base body itself decodes, so the "bytes follow" case fails only
    // because of its single extra byte.
    EXPECT_TRUE(std::holds_alternative<FlowSourceRequest>(decodeRequest(emptyFlow)));
}

TEST(FlowSourceMessage, AnAnswerNamesItsFlowWhenTheRequestCarriedAnId) {
    const FlowSourceAnswer answers[] = {
        {"allow"}, {"drop"}, {"stopped"}, {"allow", 0}, {"drop", 0x0102030405060708u}, {"allow", UINT64_MAX},
    };
    for (const auto& answer : answers) {
        auto decoded = decodeAnswer(encodeAnswer(answer));
        ASSERT_TRUE(std::holds_alternative<FlowSourceAnswer>(decoded)) << std::get<std::string>(decoded);
        EXPECT_EQ(std::get<FlowSourceAnswer>(decoded), answer);
    }
    // The id follows the verdict text directly, with no separator, as 8 big-endian bytes.
    EXPECT_EQ(encodeAnswer({"drop", 0x0102030405060708u}), std::string("drop\x01\x02\x03\x04\x05\x06\x07\x08"));
    // Each body here is rejected: an empty one, "stopped" with an id appended, "allow" followed by
    // 7 bytes instead of 8, and an unknown verdict. The error reports the body's size.
    for (std::string body : {std::string(""), std::string("stopped") + std::string(8, '\0'), std::string("allow1234567"),
                             std::string("deny") + std::string(8, '\0')}) {
        auto decoded = decodeAnswer(body);
        ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << body;
        EXPECT_EQ(std::get<std::string>(decoded), "an answer of " + std::to_string(body.size()) +
                                                      " bytes that is neither a verdict nor \"stopped\"");
    }
}

TEST(FlowSourceMessage, FramesCarryABigEndianLength) {
    // 0x01020304 & 0xFFFF is 0x0304, or 772 bytes of 'a', which keeps the body small while two
    // nonzero header bytes still show their order.
    std::string f = frame(std::string(0x01020304 & 0xFFFF, 'a'));
    const auto* header = reinterpret_cast<const unsigned char*>(f.data());
    EXPECT_EQ(f.substr(0, 4), be32(0x0304));
    EXPECT_EQ(frameLength(header), 0x0304u);
    const unsigned char big[4] = {0xFF, 0, 0, 1};
    // With 0xFF in the top byte, a length read through a signed char would go wrong; the expected
    // 0xFF000001 shows the bytes are read unsigned.
    EXPECT_EQ(frameLength(big), 0xFF000001u);
}

// Bytes as they arrive: a frame is cut only when whole, and one that announces too much never is.
TEST(FlowSourceMessage, AFrameIsCutOffArrivingBytesOnlyWhenWhole) {
    using State = FrameCut::State;
    struct Case {
        std::string bytes;
        State state;
        std::string body;
        std::uint32_t length;
    };
    // A header shorter than 4 bytes reports length 0. A short body reports the announced length
    // while staying incomplete. Bytes after a whole frame belong to the next frame and stay out of
    // the body. A body of exactly kMaxMessageBytes is whole, and one byte more is oversized as
    // soon as the header arrives.
    const Case cases[] = {
        {"", State::incomplete, "", 0},
        {"\0\0\0", State::incomplete, "", 0},
        {be32(5) + "allo", State::incomplete, "", 5},
        {be32(5) + "allow", State::whole, "allow", 5},
        {be32(4) + "drop" + be32(5) + "al", State::whole, "drop", 4},
        {be32(0), State::whole, "", 0},
        {be32(kMaxMessageBytes) + std::string(kMaxMessageBytes, 'x'), State::whole, std::string(kMaxMessageBytes, 'x'),
         kMaxMessageBytes},
        {be32(kMaxMessageBytes + 1), State::oversized, "", kMaxMessageBytes + 1},
    };
    for (const Case& c : cases) {
        FrameCut cut = cutFrame(c.bytes);
        EXPECT_EQ(cut.state, c.state) << c.bytes.size();
        EXPECT_EQ(cut.body, c.body) << c.bytes.size();
        EXPECT_EQ(cut.length, c.length) << c.bytes.size();
    }
}

}  // namespace
}  // namespace platform::netext
