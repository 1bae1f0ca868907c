/*
 * Tests for parseSignatures, which turns signature text into a SignatureTable keyed by parsed
 * digest, or into a SignatureError naming the first bad line. Each test parses a literal and
 * checks the variant that comes back.
 */
#include "outside/scan-engine/SignatureFile.h"

#include <gtest/gtest.h>

namespace outside::scan_engine {
namespace {

const std::string kDigestA(64, 'a');
const std::string kDigestB = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

TEST(SignatureFile, ReadsEntriesCommentsAndBlankLines) {
    // The CRLF ending, the tab separators and the whitespace-only last line are all accepted; the
    // name keeps its inner spaces.
    auto parsed = parseSignatures("# header\n\n" + kDigestA + " 3 0 Trojan.Generic variant 2\r\n\t" + kDigestB +
                                  "\t7\t4\n   \n");
    ASSERT_TRUE(std::holds_alternative<SignatureTable>(parsed));
    const auto& table = std::get<SignatureTable>(parsed);
    ASSERT_EQ(table.size(), 2u);
    Digest a, b;
    ASSERT_TRUE(parseDigest(kDigestA, a));
    ASSERT_TRUE(parseDigest(kDigestB, b));
    EXPECT_EQ(table.at(a).scanStatus, 3);
    EXPECT_EQ(table.at(a).threatType, 0);
    EXPECT_EQ(table.at(a).threatName, "Trojan.Generic variant 2");
    EXPECT_EQ(table.at(b).scanStatus, 7);
    EXPECT_EQ(table.at(b).threatType, 4);
    // With no name after the two numbers, the entry's name is empty.
    EXPECT_EQ(table.at(b).threatName, "");
    // kDigestB has mixed-case hex, yet digestHex gives it back in lowercase.
    EXPECT_EQ(digestHex(b), "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

TEST(SignatureFile, AnEmptyFileIsAnEmptyTable) {
    auto parsed = parseSignatures("");
    ASSERT_TRUE(std::holds_alternative<SignatureTable>(parsed));
    EXPECT_TRUE(std::get<SignatureTable>(parsed).empty());
}

TEST(SignatureFile, RefusesLinesThatAreNoEntryNamingTheLine) {
    struct Case {
        std::string text;
        int line;
    };
    const Case cases[] = {
        {kDigestA.substr(1) + " 3 0\n", 1},
        {kDigestA + "0 3 0\n", 1},
        {"# ok\n" + std::string(63, 'a') + "g 3 0\n", 2},
        {kDigestA + "\n", 1},
        {kDigestA + " 3\n", 1},
        {kDigestA + " three 0\n", 1},
        {kDigestA + " 3 0x1\n", 1},
        {kDigestA + " 99999999999 0\n", 1},
        {kDigestA + " 3 0\n" + kDigestA + " 4 0\n", 2},
        {kDigestA + " 3 0 a" + std::string(1, '\0') + "b\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseSignatures(c.text);
        ASSERT_TRUE(std::holds_alternative<SignatureError>(parsed));
        EXPECT_EQ(std::get<SignatureError>(parsed).line, c.line);
    }
}

}  // namespace
}  // namespace outside::scan_engine
