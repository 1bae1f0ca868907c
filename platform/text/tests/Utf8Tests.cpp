/*
 * Checks the replacing decoder against valid, cut-short, overlong, surrogate and out-of-range
 * inputs. Also checks that validity agrees with the decoder leaving its input unchanged.
 */
#include "platform/text/Utf8.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(Utf8, EachMaximalIllFormedSubsequenceBecomesOneReplacementCharacter) {
    // A literal is split after a hex escape wherever the next character is a hex digit, which
    // would otherwise join the escape. The NUL case is built with an explicit length.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\x80", FFFD},
        {"a\xFF" "b", "a" FFFD "b"},
        {"\xE2\x82", FFFD},                      // cut short: one for the whole start
        {"\xE2\x82" "A", FFFD "A"},
        {"\xF0\x9F\x98" "A", FFFD "A"},
        {"\xC0\xAF", FFFD FFFD},                    // overlong: neither byte can start or continue
        {"\xE0\x80\x80", FFFD FFFD FFFD},              // overlong three-byte form
        {"\xED\xA0\x80", FFFD FFFD FFFD},              // a surrogate
        {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},        // past U+10FFFF
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {std::string("\0x", 2), std::string("\0x", 2)},
        {"", ""},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decodeUtf8Replacing(bytes), text) << bytes;
}

TEST(Utf8, ValidityMatchesTheReplacingDecoder) {
    const std::string cases[] = {"", "plain ascii text longer than eight", "\xC3\xA9", "\x80", "\xE2\x82", "\xC0\xAF",
                                 "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF", "abcdefgh\xFF", "\xEF\xBF\xBD"};
    // Valid input is exactly the input that the decoder returns unchanged; U+FFFD itself is valid.
    // The ASCII prefixes exercise the eight-byte scan.
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c), decodeUtf8Replacing(c) == c) << c;
}

#undef FFFD

}  // namespace
}  // namespace platform::text
