#include "platform/netext/FlowOpening.h"

#include <gtest/gtest.h>

#include "platform/testing/PeekSamples.h"

namespace platform::netext {
namespace {

using State = FlowOpening::State;
using testing::tlsClientHello;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

FlowOpening read(const std::vector<std::uint8_t>& b) { return readFlowOpening(b); }

FlowOpening named(State state, std::string name) { return {state, std::move(name)}; }

TEST(FlowOpening, AnHttpRequestIsWholeAtTheEndOfItsHeaderAndNamedByItsFirstHostHeader) {
    struct Case {
        std::string text;
        FlowOpening expected;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: news.example.org\r\nAccept: */*\r\n\r\n", named(State::whole, "news.example.org")},
        {"POST /a HTTP/1.0\nhost:NEWS.Example.ORG.:8080\n\nbody", named(State::whole, "news.example.org")},
        {"GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", named(State::whole, "a.example")},
        // The name is known before the header ends.
        {"GET / HTTP/1.1\r\nHost: news.example.org\r\nCookie: a", named(State::partial, "news.example.org")},
        // Not yet: the request line, or even the method, has not come whole.
        {"GE", {State::partial, std::nullopt}},
        {"GET / HTTP/1.1\r\n", {State::partial, std::nullopt}},
        {"GET /index.html HTT", {State::partial, std::nullopt}},
        {"GET / HTTP/1.1\r\nHost: news.exa", {State::partial, std::nullopt}},
        // Whole, but no host name: none, an address, a port that is no number, something no name holds.
        {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", {State::whole, std::nullopt}},
        {"GET / HTTP/1.1\r\nHost: 192.0.2.7:80\r\n\r\n", {State::whole, std::nullopt}},
        {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n", {State::whole, std::nullopt}},
        {"GET / HTTP/1.1\r\nHost: news.example.org:http\r\n\r\n", {State::whole, std::nullopt}},
        {"GET / HTTP/1.1\r\nHost: news..example.org\r\n\r\n", {State::whole, std::nullopt}},
        {"GET / HTTP/1.1\r\nHost: news.example.org\x01\r\n\r\n", {State::whole, std::nullopt}},
        // Not HTTP: nothing more is worth waiting for.
        {"EHLO mail.example.org\r\n", {}},
        {"DROP this flow", {}},
        {"SSH-2.0-OpenSSH_9.2\r\n", {}},
        {"GET /\r\n", {}},
        {"GET / HTTP/1.1\x01", {}},
        {"get / HTTP/1.1\r\nHost: news.example.org\r\n\r\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(read(bytes(c.text)), c.expected) << c.text;
}

TEST(FlowOpening, ATlsClientHelloIsWholeAtTheEndOfItsRecordAndNamedByItsServerName) {
    // A browser's: its post-quantum key share puts the server name past the first 1000 bytes.
    const auto browser = tlsClientHello("news.example.org", 1800, 3, 1216);
    EXPECT_EQ(read(browser), named(State::whole, "news.example.org"));
    EXPECT_EQ(readFlowOpening(std::span(browser).first(1000)), (FlowOpening{State::partial, std::nullopt}));
    // Cut just after the name: known before the record ends.
    std::string text(browser.begin(), browser.end());
    auto afterName = text.find("news.example.org") + 16;
    EXPECT_EQ(readFlowOpening(std::span(browser).first(afterName)), named(State::partial, "news.example.org"));
    EXPECT_EQ(readFlowOpening(std::span(browser).first(afterName - 1)), (FlowOpening{State::partial, std::nullopt}));
    for (std::size_t size : {1, 2, 4, 5, 6, 60})
        EXPECT_EQ(readFlowOpening(std::span(browser).first(size)), (FlowOpening{State::partial, std::nullopt})) << size;

    EXPECT_EQ(read(tlsClientHello("NEWS.example.org.", 600)), named(State::whole, "news.example.org"));
    EXPECT_EQ(read(tlsClientHello("", 600)), (FlowOpening{State::whole, std::nullopt}));
    EXPECT_EQ(read(tlsClientHello("news example.org", 600)), (FlowOpening{State::whole, std::nullopt}));
    EXPECT_EQ(read(tlsClientHello("192.0.2.7", 600)), (FlowOpening{State::whole, std::nullopt}));

    // What is no ClientHello record is not waited for.
    auto other = [&](auto change) {
        auto b = tlsClientHello("news.example.org", 600);
        change(b);
        return read(b);
    };
    EXPECT_EQ(other([](auto& b) { b[1] = 0x02; }), FlowOpening{});                   // no SSL 3 or TLS
    EXPECT_EQ(other([](auto& b) { b[2] = 0x05; }), FlowOpening{});
    EXPECT_EQ(other([](auto& b) { b[3] = 0x50, b[4] = 0x00; }), FlowOpening{});      // longer than a record may be
    EXPECT_EQ(other([](auto& b) { b[3] = 0, b[4] = 0; }), FlowOpening{});
    EXPECT_EQ(other([](auto& b) { b[5] = 0x02; }), FlowOpening{});                   // a ServerHello
    // Lengths inside that run past the record: no name, however the bytes go on.
    auto cut = tlsClientHello("news.example.org", 600);
    cut[3] = 0, cut[4] = 100;
    EXPECT_EQ(read(cut), (FlowOpening{State::whole, std::nullopt}));
    EXPECT_EQ(read(bytes("\x17\x03\x03\x00\x10")), FlowOpening{});
}

TEST(FlowOpening, NoBytesYetAreThePartialStartOfAnything) {
    EXPECT_EQ(read({}), (FlowOpening{State::partial, std::nullopt}));
}

}  // namespace
}  // namespace platform::netext
