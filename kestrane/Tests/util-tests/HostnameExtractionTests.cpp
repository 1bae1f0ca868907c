/*
 * Tests the hostname helpers: extractString, which scans payload bytes for a host-like name;
 * isHostname, which judges the last label of a name; and extractHostnameAndUrl, which picks a
 * flow's URL host, its remote hostname or the scanned bytes. The scanner skips the first two
 * bytes. It appends name bytes (lower-case letters, digits, hyphen, low line), turns each single
 * separator byte into a dot, and ends a candidate at a second separator in a row. It then keeps
 * the candidate if it was at least six characters with its trailing dot and, once that dot is
 * dropped, passes isHostname. The block-wise scanner is also checked against
 * referenceExtractString on random input.
 */
#include "kestrane/Sources/util/HostnameExtraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kestrane/Tests/util-tests/ReferenceScanner.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/netext/NEFilterSocketFlow.h"
#include "platform/testing/PeekSamples.h"

namespace kestrane::util {
namespace {

using namespace std::string_literals;
using platform::netext::NEFilterFlow;
using platform::netext::NEFilterSocketFlow;
using platform::netext::URL;
using platform::testing::httpGetRequest;
using platform::testing::tlsClientHello;

// The s-suffixed literals carry their embedded NUL bytes in their length, so the vector keeps
// every one of them.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// ---- extractString

struct ScanCase {
    // This is the only part PrintTo shows, so a failing case is labelled by its name and not by a
    // dump of its bytes.
    const char* name;
    std::string data;  // the first two bytes are skipped by the scanner
    std::optional<std::string> found;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ExtractString : public testing::TestWithParam<ScanCase> {};

TEST_P(ExtractString, FindsTheFirstNameFollowedByTwoSeparators) {
    const ScanCase& c = GetParam();
    EXPECT_EQ(extractString(bytes(c.data)), c.found);
}

// Traced: "GE" is skipped. Upper case, spaces and '/' are separators that start nothing. "1.1"
// plus '\r' gives "1.1.", which '\n' ends at 4 characters, under 6. "ost." is dropped the same
// way. "shop.example.org." then ends at '\n' with 17 characters and passes.
const char* const kRequestHead = "GET / HTTP/1.1\r\nHost: shop.example.org\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractString,
    testing::Values(
        ScanCase{"Empty", "", std::nullopt},
        ScanCase{"OneByte", "a", std::nullopt},
        ScanCase{"TwoBytes", "ab", std::nullopt},
        ScanCase{"ThreeBytes", "\0\0a"s, std::nullopt},
        ScanCase{"NameThenTwoZeros", "\0\0shop.example.org\0\0"s, "shop.example.org"},
        ScanCase{"NameThenOneZero", "\0\0shop.example.org\0"s, std::nullopt},
        ScanCase{"NameAtTheEnd", "\0\0shop.example.org"s, std::nullopt},
        ScanCase{"TheFirstTwoBytesAreNotPartOfAName", "zzshop.example.org\0\0"s, "shop.example.org"},
        ScanCase{"ANameMayStartRightAfterTheSkippedBytes", "..ab.cd\0\0"s, "ab.cd"},
        ScanCase{"RequestHostHeader", kRequestHead, "shop.example.org"},
        ScanCase{"RequestPathWinsOverHostHeader",
                 "GET /index.html HTTP/1.1\r\nHost: shop.example.org\r\n\r\n", "index.html"},
        ScanCase{"EverySingleSeparatorIsADot", "\0\0shop.example.org/index.html\0\0"s,
                 "shop.example.org.index.html"},
        ScanCase{"AnySeparatorByteStandsForTheDot", "\0\0shop:example\x80org\0\0"s, "shop.example.org"},
        ScanCase{"SixWithTheDotIsEnough", "\0\0ab.cd\0\0\0\0"s, "ab.cd"},
        ScanCase{"FiveWithTheDotIsTooShort", "\0\0a.bc\0\0\0\0"s, std::nullopt},
        ScanCase{"UpperCaseSeparates", "\0\0SHOP.EXAMPLE.ORG\0\0"s, std::nullopt},
        ScanCase{"MixedCaseBreaksTheName", "\0\0Shop.Example.Org\0\0"s, std::nullopt},
        ScanCase{"DigitInLastLabel", "\0\0host.c0m\0\0"s, std::nullopt},
        ScanCase{"OneLetterLastLabel", "\0\0host.c\0\0"s, std::nullopt},
        ScanCase{"HyphenLowLineAndDigitsInOtherLabels", "\0\0my-host_1.example.org\0\0"s, "my-host_1.example.org"},
        ScanCase{"SingleLabelIsSkippedAndTheScanGoesOn", "\0\0localhost\0\0shop.example.org\0\0"s,
                 "shop.example.org"},
        ScanCase{"AddressIsSkippedAndTheScanGoesOn", "\0\0192.168.1.1\0\0shop.example.org\0\0"s, "shop.example.org"},
        ScanCase{"NonAsciiBytesSeparate", "\0\0shop\xc3\xa9xample.org\0\0"s, "xample.org"},
        ScanCase{"ASeparatorRunEndsOnlyOneCandidate", "\0\0ab\0\0\0\0\0cd.ef\0\0"s, "cd.ef"},
        ScanCase{"NothingFound", "\0\0\x01\x02 ABC / xyz ;; 12\0"s, std::nullopt}));

// "ab.cd" is the shortest name the scanner accepts, six characters with its dot. The third host
// mixes hyphen and low line into a label.
TEST(ExtractStringSamples, FindsTheServerNameOfAClientHello) {
    for (const char* host : {"static.assets.example.com", "ab.cd", "a-b_c.shop.example.org"}) {
        EXPECT_EQ(extractString(tlsClientHello(host)), host);
    }
}

TEST(ExtractStringSamples, FindsTheHostOfABrowserRequest) {
    EXPECT_EQ(extractString(httpGetRequest("www.example-news.org", "/")), "www.example-news.org");
}

TEST(ExtractStringSamples, ReadsOnlyInsideTheBufferWhateverItsLength) {
    // Each prefix lives in its own exact-size allocation, so a read past its end is one the sanitizers or
    // the allocator's guard can see; a name is only found once both separators after it are inside.
    std::string text = "\0\0shop.example.org\0\0"s;
    // Runs from the empty buffer up to the whole text, so every cut point is tried, including one
    // between the two trailing zeros.
    for (size_t length = 0; length <= text.size(); ++length) {
        // A zero-length array allocation is valid; extractString must then read nothing at all.
        auto prefix = std::make_unique<std::uint8_t[]>(length);
        std::copy_n(text.begin(), length, prefix.get());
        auto found = extractString({prefix.get(), length});
        // Only the full text holds both zeros after the name; any shorter prefix must give
        // nothing.
        if (length == text.size()) {
            EXPECT_EQ(found, "shop.example.org");
        } else {
            EXPECT_EQ(found, std::nullopt) << length;
        }
    }
}

TEST(ExtractStringBlocks, NamesAreFoundAcrossBlockBoundaries) {
    // The scanner reads the bytes in blocks; a name, and the candidate text before it, may straddle any
    // boundary.
    for (size_t offset = 0; offset < 200; ++offset) {
        // The 'X' run is upper case and so only separators, which start no candidate. The offset
        // only shifts where the name begins relative to the block edges.
        std::string separators = "zz" + std::string(offset, 'X') + "shop.example.org\0\0"s;
        EXPECT_EQ(extractString(bytes(separators)), "shop.example.org") << offset;

        // Alternating 'a' and '/' joins the filler to the name as one candidate. For example,
        // offset 3 gives "a/a", so the expected result is "a.ashop.example.org".
        std::string filler;
        for (size_t i = 0; i < offset; ++i) filler += i % 2 == 0 ? 'a' : '/';
        std::string expected = filler + "shop.example.org";
        std::replace(expected.begin(), expected.end(), '/', '.');
        EXPECT_EQ(extractString(bytes("zz" + filler + "shop.example.org\0\0"s)), expected) << offset;
    }
}

TEST(ExtractStringBlocks, AgreesWithTheByteByByteRules) {
    // Bytes drawn mostly from name bytes and the separators that matter, so that many candidates form.
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzaeiouaeiou0123456789-_....//  \0\0AZ\x80\xff"s;
    // A fixed seed makes any failing round repeat exactly.
    std::mt19937 rng(20240617);
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 299, so empty and short buffers are drawn as well.
        std::vector<std::uint8_t> data(rng() % 300);
        for (auto& b : data) b = static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]);
        // ASSERT stops at the first disagreement and prints that input, which can then become a
        // named case.
        ASSERT_EQ(extractString(data), referenceExtractString(data))
            << testing::PrintToString(std::string(data.begin(), data.end()));
    }
}

// ---- isHostname

struct NameCase {
    const char* text;
    bool accepted;
};

class IsHostname : public testing::TestWithParam<NameCase> {};

// The cases show the rules: trailing dots are ignored, and a non-empty label must come before the
// last one. The last label needs at least two characters, each a letter, possibly with combining
// marks, in well-formed UTF-8.
TEST_P(IsHostname, JudgesTheLastLabel) { EXPECT_EQ(isHostname(GetParam().text), GetParam().accepted) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Cases, IsHostname,
    testing::Values(NameCase{"shop.example.org", true}, NameCase{"example.org.", true}, NameCase{"a..bc", true},
                    NameCase{"..a...bc..", true}, NameCase{"Example.ORG", true},
                    NameCase{"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84", true},  // Cyrillic
                    NameCase{"example.\xce\xb4\xce\xbf\xce\xba\xce\xb9\xce\xbc\xce\xae", true},  // Greek
                    NameCase{"example.\xe6\xb5\x8b\xe8\xaf\x95", true},                           // Han
                    NameCase{"x.\xc7\x85\xca\xb0", true},  // title case and modifier letters
                    NameCase{"1.ab", true}, NameCase{"a b!.cd", true},  // only the last label is examined
                    NameCase{"shop.ca\xcc\x81", true},   // c, a with a combining acute: two characters
                    NameCase{"shop.a\xcc\x81", false},   // one character of two code points
                    NameCase{"shop.\xcc\x81" "ab", false},  // a mark without a base is no letter
                    NameCase{".org", false}, NameCase{"org.", false}, NameCase{"localhost", false},
                    NameCase{"192.168.1.1", false}, NameCase{"a.b", false}, NameCase{"", false}, NameCase{".", false},
                    NameCase{"...", false}, NameCase{"example.c0m", false}, NameCase{"example.org-", false},
                    NameCase{"example.o_g", false}, NameCase{"example.\xd9\xa1\xd9\xa2", false},  // Arabic digits
                    NameCase{"example.ab\xff", false}, NameCase{"example.\xc3", false},
                    NameCase{"example.ab\xc3", false},               // truncated sequence
                    NameCase{"example.\xc0\xaf" "ab", false},        // overlong
                    NameCase{"example.\xed\xa0\x80" "ab", false},    // surrogate
                    NameCase{"example.\xf4\x90\x80\x80" "ab", false}));  // beyond U+10FFFF

// ---- extractHostnameAndUrl

class ExtractHostnameAndUrl : public testing::Test {
protected:
    // Bytes that name another host, so that a test sees which source won.
    const std::vector<std::uint8_t> peek = bytes("\0\0bytes.example.net\0\0"s);
    // The result expected whenever the name comes from the peeked bytes; bytes never supply a URL.
    const HostnameAndUrl fromBytes{"bytes.example.net", std::nullopt};
    // The port, path and query must not leak into the host, yet the URL comes back whole.
    const std::string urlText = "https://shop.example.org:8443/cart?id=7";
};

// The URL's host wins over both the remote hostname and the bytes.
TEST_F(ExtractHostnameAndUrl, SocketFlowURLHostWins) {
    NEFilterSocketFlow flow(URL::fromString(urlText), "remote.example.com");
    EXPECT_EQ(extractHostnameAndUrl(flow, peek, false), HostnameAndUrl("shop.example.org", urlText));
}

TEST_F(ExtractHostnameAndUrl, IPv6URLHostComesWithoutBrackets) {
    NEFilterSocketFlow flow(URL::fromString("http://[2001:db8::1]/"));
    EXPECT_EQ(extractHostnameAndUrl(flow, peek, false), HostnameAndUrl("2001:db8::1", "http://[2001:db8::1]/"));
}

// A URL without a host is dropped entirely. The remote hostname comes next, and the bytes are used
// when there is no remote hostname.
TEST_F(ExtractHostnameAndUrl, URLWithoutHostCountsAsNoURL) {
    NEFilterSocketFlow withRemote(URL::fromString("mailto:someone@shop.example.org"), "remote.example.com");
    EXPECT_EQ(extractHostnameAndUrl(withRemote, peek, false), HostnameAndUrl("remote.example.com", std::nullopt));
    NEFilterSocketFlow withoutRemote(URL::fromString("file:///tmp/x"));
    EXPECT_EQ(extractHostnameAndUrl(withoutRemote, peek, false), fromBytes);
}

// A remote hostname that fails isHostname, such as an address, is passed over in favour of the
// bytes.
TEST_F(ExtractHostnameAndUrl, RemoteHostnameIsUsedOnlyWhenItLooksLikeAHostName) {
    NEFilterSocketFlow named(std::nullopt, "remote.example.com");
    EXPECT_EQ(extractHostnameAndUrl(named, peek, false), HostnameAndUrl("remote.example.com", std::nullopt));
    NEFilterSocketFlow address(std::nullopt, "10.0.0.1");
    EXPECT_EQ(extractHostnameAndUrl(address, peek, false), fromBytes);
    NEFilterSocketFlow nothing;
    EXPECT_EQ(extractHostnameAndUrl(nothing, peek, false), fromBytes);
}

// Only a socket flow is asked for its URL or remote; any other flow gives only its bytes.
TEST_F(ExtractHostnameAndUrl, FlowThatIsNoSocketFlowIsJudgedByItsBytes) {
    NEFilterFlow flow(URL::fromString(urlText));
    EXPECT_EQ(extractHostnameAndUrl(flow, peek, false), fromBytes);
}

// The true argument skips the flow entirely, even a socket flow with a usable URL.
TEST_F(ExtractHostnameAndUrl, OlderSystemUsesOnlyTheBytes) {
    NEFilterSocketFlow flow(URL::fromString(urlText), "remote.example.com");
    EXPECT_EQ(extractHostnameAndUrl(flow, peek, true), fromBytes);
}

TEST_F(ExtractHostnameAndUrl, NothingFoundGivesAnEmptyNameAndNoURL) {
    NEFilterSocketFlow flow(std::nullopt, "localhost");
    for (bool older : {false, true}) {
        // "othing" has no dot and "ere" is too short, and "localhost" fails isHostname, so the
        // name comes back empty.
        EXPECT_EQ(extractHostnameAndUrl(flow, bytes("\0\0Nothing Here\0\0"s), older), HostnameAndUrl("", std::nullopt));
        EXPECT_EQ(extractHostnameAndUrl(flow, {}, older), HostnameAndUrl("", std::nullopt));
    }
}

// ctest runs this once as is and once with VX_FLOW_SOURCE_BEFORE_MACOS_11=1.
TEST(ExtractHostnameAndUrlSetting, FollowsTheFlowSourceSetting) {
    NEFilterSocketFlow flow(URL::fromString("https://shop.example.org/"));
    // The two-argument form takes the older-system choice from the installation settings.
    auto result = extractHostnameAndUrl(flow, bytes("\0\0bytes.example.net\0\0"s));
    if (platform::installation::settings().flowSourceBeforeMacOS11) {
        EXPECT_EQ(result, HostnameAndUrl("bytes.example.net", std::nullopt));
    } else {
        EXPECT_EQ(result, HostnameAndUrl("shop.example.org", "https://shop.example.org/"));
    }
}

}  // namespace
}  // namespace kestrane::util
