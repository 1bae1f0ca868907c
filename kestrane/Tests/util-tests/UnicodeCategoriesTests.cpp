/*
 * Tests isLetter and isCombiningMark against their generated range tables. It checks each range's
 * ends and middle and the code points just outside it, plus hand-picked code points, including
 * values above U+10FFFF.
 */
#include "kestrane/Sources/util/UnicodeCategories.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kestrane/Sources/util/UnicodeCategoryTables.h"

namespace kestrane::util {
namespace {

// Pads to at least four upper-case hex digits; for example, 0x301 becomes "U+0301".
std::string hex(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// The search must agree with the generated table at every range's edges.
template <size_t N>
void expectEdgesAgree(const CodePointRange (&ranges)[N], bool (*lookup)(char32_t), const char* what) {
    for (size_t i = 0; i < N; ++i) {
        const CodePointRange& r = ranges[i];
        ASSERT_LE(r.first, r.last) << what << " range " << i;
        if (i > 0) {
            // At least one code point must lie between two ranges; touching ranges would have had
            // to be merged into one.
            ASSERT_GT(r.first, ranges[i - 1].last + 1) << what << ": ranges must be sorted and merged";
        }
        EXPECT_TRUE(lookup(r.first)) << what << " " << hex(r.first);
        EXPECT_TRUE(lookup(r.last)) << what << " " << hex(r.last);
        EXPECT_TRUE(lookup(r.first + (r.last - r.first) / 2)) << what << " inside " << hex(r.first);
        // Skips the code point below a range that starts at zero, which would otherwise wrap
        // around.
        if (r.first > 0) {
            EXPECT_FALSE(lookup(r.first - 1)) << what << " " << hex(r.first - 1);
        }
        EXPECT_FALSE(lookup(r.last + 1)) << what << " " << hex(r.last + 1);
    }
}

TEST(UnicodeCategories, LookupAgreesWithTheTableAtEveryEdge) {
    expectEdgesAgree(kLetterRanges, isLetter, "letter");
    expectEdgesAgree(kCombiningMarkRanges, isCombiningMark, "mark");
}

TEST(UnicodeCategories, KnownCodePoints) {
    for (char32_t c : {U'A', U'Z', U'a', U'z', U'\u00AA', U'\u00E9', U'\u01C5', U'\u02B0', U'\u0410', U'\u03B4',
                       U'\u05D0', U'\u0628', U'\u4E00', U'\uAC00', U'\U00020000'}) {
        EXPECT_TRUE(isLetter(c)) << hex(c);
        EXPECT_FALSE(isCombiningMark(c)) << hex(c);
    }
    // The last entries lie at and past the end of Unicode, where lookup must answer false rather
    // than read past a table.
    for (char32_t c : {U'\0', U'0', U'9', U'@', U'[', U'`', U'{', U'-', U'_', U'.', U'\u00D7', U'\u0661', U'\u3002',
                       U'\u0301', U'\U0010FFFF', char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
        EXPECT_FALSE(isLetter(c)) << hex(c);
    }
    for (char32_t c : {U'\u0300', U'\u0301', U'\u0903', U'\u20E3', U'\U000E01EF'}) {
        EXPECT_TRUE(isCombiningMark(c)) << hex(c);
    }
    for (char32_t c : {U'a', U'\u02FF', U'\u200D', U'\uFFFF'}) EXPECT_FALSE(isCombiningMark(c)) << hex(c);
}

}  // namespace
}  // namespace kestrane::util
