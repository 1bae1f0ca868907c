#include "kestrane/Sources/selvane/Utf8Decoding.h"

#include <gtest/gtest.h>

namespace selvane {
namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(Utf8Decoding, EachMaximalIllFormedSubsequenceBecomesOneReplacementCharacter) {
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
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decodeUtf8(bytes), text) << bytes;
}

#undef FFFD

}  // namespace
}  // namespace selvane
