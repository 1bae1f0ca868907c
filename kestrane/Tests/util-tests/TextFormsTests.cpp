#include "kestrane/Sources/util/TextForms.h"

#include <gtest/gtest.h>

namespace kestrane::util {
namespace {

TEST(TextForms, BracketedQuotesAndEscapesEachText) {
    struct Case {
        std::vector<std::string> texts;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{}, "[]"},
        {{""}, "[\"\"]"},
        {{"-rf", "/tmp/x"}, "[\"-rf\", \"/tmp/x\"]"},
        {{"say \"hi\""}, "[\"say \\\"hi\\\"\"]"},
        {{"C:\\path"}, "[\"C:\\\\path\"]"},
        {{"a\nb\tc\rd"}, "[\"a\\nb\\tc\\rd\"]"},
        {{std::string("nul\0", 4)}, "[\"nul\\0\"]"},
        {{"\x1b[0m", "\x7f"}, "[\"\\u{1b}[0m\", \"\\u{7f}\"]"},
        {{"\x01"}, "[\"\\u{1}\"]"},
        {{"caf\xC3\xA9 \xE2\x82\xAC"}, "[\"caf\xC3\xA9 \xE2\x82\xAC\"]"},
    };
    for (const Case& c : cases) EXPECT_EQ(bracketed(c.texts), c.expected);
}

}  // namespace
}  // namespace kestrane::util
