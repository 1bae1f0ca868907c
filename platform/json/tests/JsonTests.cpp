/*
 * Tests the JSON layer's behaviour as its callers see it. write() output is checked byte for byte
 * and then parsed back to the same value. parse() and parseDocument() are given inputs that must
 * fail with a non-empty description. The strict readers and decode() run over small parsed objects
 * to show which types and values each accepts, and which become a DecodingError or a failed
 * Outcome. Each test builds its own values, so the tests share no state and need no order.
 */
#include "platform/json/Json.h"

#include <gtest/gtest.h>

namespace platform::json {
namespace {

TEST(JsonWrite, CompactWithEscapedSlashesAndUtf8AsItself) {
    Value v = {{"path", "/Library/Application Support/Ünïcode/x"}, {"list", {"a", "b"}}, {"n", 5}, {"f", true}};
    std::string text = write(v);
    // The only blank in the output is the one inside "Application Support": find(' ') must equal
    // that phrase's index plus 11, the length of "Application", so the writer put no spaces
    // between tokens.
    EXPECT_EQ(text.find(' ', 0), text.find("Application Support") + 11);  // the only blank is inside the string
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find(R"("\/Library\/Application Support\/Ünïcode\/x")"), std::string::npos) << text;
    EXPECT_EQ(parse(text).value(), v);
}

TEST(JsonWrite, EscapesQuotesBackslashesAndControlCharacters) {
    std::string text = write(Value("a\"b\\c\n\t\x01"));
    EXPECT_EQ(text, R"("a\"b\\c\n\t\u0001")");
    EXPECT_EQ(parse(text).value(), Value("a\"b\\c\n\t\x01"));
}

TEST(JsonWrite, BytesThatAreNotUtf8NeverFailTheWrite) {
    std::string text = write(Value(std::string("ok\xff", 3)));
    // A lone 0xFF is not UTF-8 and becomes EF BF BD, the UTF-8 bytes of U+FFFD, while the "ok"
    // before it is kept.
    EXPECT_EQ(text, "\"ok\xEF\xBF\xBD\"");
}

TEST(JsonParse, RejectsWhatIsNotOneStrictJsonValue) {
    using namespace std::string_view_literals;
    // Each input breaks one rule: empty text, unclosed object, trailing comma, text after the
    // value, a comment, NaN, single quotes, a non-UTF-8 byte in a string. The sv literals keep
    // embedded NULs, so "\0" is one NUL byte rather than empty text.
    for (std::string_view bad : {""sv, "{"sv, "[1,]"sv, "{\"a\":1} x"sv, "// c\n{}"sv, "NaN"sv, "'a'"sv, "\"\xff\""sv,
                                 "{\"k\":\"v\"}\0garbage"sv, "\0"sv}) {
        std::string err;
        EXPECT_FALSE(parse(bad, &err)) << bad;
        EXPECT_FALSE(err.empty()) << bad;
    }
}

TEST(JsonParse, DocumentNeedsObjectOrArrayAtTheTop) {
    EXPECT_TRUE(parseDocument("{}"));
    EXPECT_TRUE(parseDocument("[]"));
    // Scalars are valid JSON values, but as fragments at the top level parseDocument must refuse
    // them.
    for (std::string_view fragment : {"5", "\"s\"", "null", "true"}) {
        std::string err;
        EXPECT_FALSE(parseDocument(fragment, &err)) << fragment;
        EXPECT_FALSE(err.empty());
    }
}

struct IntegerCase {
    const char* text;
    std::optional<std::int64_t> expected;
};

TEST(JsonRead, IntegerIsAWholeNumberInTheSigned64BitRange) {
    // 1.0 and 1e2 count because their values are whole; INT64_MAX plus one and 1e300 are whole but
    // out of range; a quoted number, a flag and null are not numbers.
    const IntegerCase cases[] = {
        {"0", 0},
        {"-7", -7},
        {"1.0", 1},
        {"1e2", 100},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"1.5", std::nullopt},
        {"1e300", std::nullopt},
        {"\"1\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(asInteger(*parse(c.text)), c.expected) << c.text;
}

TEST(JsonRead, RequiredValuesHaveExactlyTheirType) {
    // "l" repeats "a" to show that duplicates are kept; "mixed" has one non-string element, which
    // fails the whole list.
    Value obj = *parse(R"({"t":"x","l":["a","a"],"f":false,"i":3,"n":null,"num":1,"mixed":["a",1]})");
    EXPECT_EQ(readText(obj, "t"), "x");
    EXPECT_EQ(readTextList(obj, "l"), (std::vector<std::string>{"a", "a"}));
    EXPECT_FALSE(readFlag(obj, "f"));
    EXPECT_EQ(readInteger(obj, "i"), 3);
    EXPECT_THROW(readText(obj, "missing"), DecodingError);
    // A key that is present but null still fails a required read.
    EXPECT_THROW(readText(obj, "n"), DecodingError);
    EXPECT_THROW(readText(obj, "num"), DecodingError);
    EXPECT_THROW(readFlag(obj, "num"), DecodingError);
    EXPECT_THROW(readFlag(obj, "t"), DecodingError);
    EXPECT_THROW(readTextList(obj, "mixed"), DecodingError);
    EXPECT_THROW(readTextList(obj, "t"), DecodingError);
    EXPECT_THROW(readInteger(obj, "t"), DecodingError);
}

TEST(JsonRead, OptionalTextIsAbsentWhenMissingOrNullAndFailsOnOtherTypes) {
    Value obj = *parse(R"({"n":null,"s":"v","a":[],"k":1})");
    EXPECT_EQ(readOptionalText(obj, "missing"), std::nullopt);
    EXPECT_EQ(readOptionalText(obj, "n"), std::nullopt);
    EXPECT_EQ(readOptionalText(obj, "s"), "v");
    EXPECT_THROW(readOptionalText(obj, "a"), DecodingError);
    EXPECT_THROW(readOptionalText(obj, "k"), DecodingError);
}

TEST(JsonRead, DecodeTurnsEveryFailureIntoADescription) {
    // The root must be an object before "k" is read, so an array root fails in requireObject.
    auto reader = [](const Value& root) { return readText(requireObject(root, "the record"), "k"); };
    // The unknown key "extra" is ignored.
    auto good = decode(R"({"k":"v","extra":1})", reader);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, "v");
    // Not JSON, an array root, a number under "k" and a missing "k" each fail at a different step,
    // and each step must give a message.
    for (std::string_view bad : {"not json", "[]", R"({"k":1})", "{}"}) {
        auto d = decode(bad, reader);
        EXPECT_FALSE(d) << bad;
        EXPECT_FALSE(d.error().empty()) << bad;
    }
}

}  // namespace
}  // namespace platform::json
