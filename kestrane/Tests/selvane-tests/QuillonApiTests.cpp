#include "kestrane/Sources/selvane/QuillonApi.h"

#include <gtest/gtest.h>

#include "platform/log/Log.h"

namespace selvane {
namespace {

using Texts = std::vector<std::string>;
using platform::http::ErrorCode;
using platform::http::TransportError;

struct JudgementCase {
    const char* what;
    const char* answer;
    Texts blocked;
    QuillonApi::Judgement expected;
};

TEST(QuillonApiJudgement, MatchesCandidatesAgainstTheBlockedCategories) {
    const JudgementCase cases[] = {
        {"one category blocked", R"({"status_code":0,"categories":["news","sports"]})", {"news", "games"},
         {true, Texts{"news"}}},
        {"repetitions follow the candidates", R"({"status_code":0,"categories":["news","news"]})", {"news", "games"},
         {true, Texts{"news", "news"}}},
        {"order follows the candidates, not the blocked list", R"({"status_code":0,"categories":["b","a"]})",
         {"a", "b"}, {true, Texts{"b", "a"}}},
        {"status message counts when the code is 1",
         R"({"status_code":1,"status_message":"malware","categories":["news"]})", {"malware", "news"},
         {true, Texts{"malware", "news"}}},
        {"status message ignored when the code is 0",
         R"({"status_code":0,"status_message":"malware","categories":["news"]})", {"malware", "news"},
         {true, Texts{"news"}}},
        {"a status message array comes ahead of the categories",
         R"({"status_code":1,"status_message":["a","b"],"categories":["c"]})", {"c", "b", "a"},
         {true, Texts{"a", "b", "c"}}},
        {"code 1 written as 1.0 is still 1", R"({"status_code":1.0,"status_message":"x"})", {"x"},
         {true, Texts{"x"}}},
        {"a status message of another type adds nothing", R"({"status_code":1,"status_message":5})", {"5"},
         {false, std::nullopt}},
        {"a status message array with a non-text adds nothing", R"({"status_code":1,"status_message":["a",1]})",
         {"a"}, {false, std::nullopt}},
        {"categories with a non-text add nothing", R"({"status_code":0,"categories":["news",null]})", {"news"},
         {false, std::nullopt}},
        {"categories as a text add nothing", R"({"status_code":0,"categories":"news"})", {"news"},
         {false, std::nullopt}},
        {"case matters", R"({"status_code":0,"categories":["News"]})", {"news"}, {false, std::nullopt}},
        {"an empty blocked list never blocks", R"({"status_code":1,"status_message":"x","categories":["news"]})",
         {}, {false, std::nullopt}},
        {"no categories", R"({"status_code":0})", {"news"}, {false, std::nullopt}},
        {"a code of 2 still lets categories count", R"({"status_code":2,"status_message":"x","categories":["y"]})",
         {"x", "y"}, {true, Texts{"y"}}},
        {"not an object", R"(["news"])", {"news"}, {false, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto object = platform::json::parse(c.answer);
        ASSERT_TRUE(object) << c.what;
        EXPECT_EQ(QuillonApi::urlShouldBeBlockedJSON(*object, c.blocked), c.expected) << c.what;
    }
}

struct AnswerCase {
    const char* what;
    std::optional<std::string> data;
    std::optional<int> status;
    std::optional<TransportError> error;
    bool good;
    bool blocked;
    std::optional<Texts> categories;
    std::string output;  // everything standard output receives
};

std::string parserError(std::string_view body) {
    std::string description;
    EXPECT_FALSE(platform::json::parseDocument(body, &description));
    return description;
}

std::string threeEntries(std::string_view body, std::string_view shownBody,
                         std::optional<std::string> shownError = std::nullopt) {
    return "DataTask JSON error: " + shownError.value_or(parserError(body)) + "\n\nDataTask error: " +
           std::string(shownBody) + "\n\nDataTask error \n\n";
}

const std::string dataTaskError = "DataTask error \n\n";

TEST(QuillonApiAnswer, OnlyAGoodAnswerKeepsItsBytesAndEachFaultSaysWhatItShould) {
    const Texts blocked{"news", "games"};
    const AnswerCase cases[] = {
        {"good, one category blocked", R"({"status_code":0,"categories":["news","sports"]})", 200, std::nullopt,
         true, true, Texts{"news"}, ""},
        {"good, no categories", R"({"status_code":0})", 200, std::nullopt, true, false, std::nullopt, ""},
        {"good, other members ignored", R"({"status_code":1,"extra":{"a":[1]},"categories":["games"]})", 200,
         std::nullopt, true, true, Texts{"games"}, ""},
        {"transport error, said nothing", std::nullopt, std::nullopt,
         TransportError{ErrorCode::timedOut, "The request timed out."}, false, false, std::nullopt, ""},
        {"no bytes", std::nullopt, 200, std::nullopt, false, false, std::nullopt, dataTaskError},
        {"no response", R"({"status_code":0})", std::nullopt, std::nullopt, false, false, std::nullopt,
         dataTaskError},
        {"404 with a good body", R"({"status_code":0,"categories":["news"]})", 404, std::nullopt, false, false,
         std::nullopt, dataTaskError},
        {"500", "oops", 500, std::nullopt, false, false, std::nullopt, dataTaskError},
        {"top-level array", R"(["news"])", 200, std::nullopt, false, false, std::nullopt, dataTaskError},
        {"empty object", "{}", 200, std::nullopt, false, false, std::nullopt, dataTaskError},
        {"status code 2", R"({"status_code":2,"categories":["news"]})", 200, std::nullopt, false, false,
         std::nullopt, dataTaskError},
        {"status code -1", R"({"status_code":-1})", 200, std::nullopt, false, false, std::nullopt, dataTaskError},
        {"status code as text", R"({"status_code":"1"})", 200, std::nullopt, false, false, std::nullopt,
         dataTaskError},
        {"status code true", R"({"status_code":true})", 200, std::nullopt, false, false, std::nullopt,
         dataTaskError},
        {"status code 1.5", R"({"status_code":1.5})", 200, std::nullopt, false, false, std::nullopt, dataTaskError},
        {"status code null", R"({"status_code":null})", 200, std::nullopt, false, false, std::nullopt,
         dataTaskError},
        {"status code missing", R"({"categories":["news"]})", 200, std::nullopt, false, false, std::nullopt,
         dataTaskError},
        {"not JSON", "<html>busy</html>", 200, std::nullopt, false, false, std::nullopt,
         threeEntries("<html>busy</html>", "<html>busy</html>")},
        {"empty body", "", 200, std::nullopt, false, false, std::nullopt, threeEntries("", "")},
        {"a fragment at the top", "0", 200, std::nullopt, false, false, std::nullopt, threeEntries("0", "0")},
        {"not UTF-8", "\xff{\xe2\x82", 200, std::nullopt, false, false, std::nullopt,
         // The parser quotes the byte it stopped at; that too reaches standard output as UTF-8.
         threeEntries("\xff{\xe2\x82", "\xEF\xBF\xBD{\xEF\xBF\xBD",
                      "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
                      "value - invalid literal; last read: '\xEF\xBF\xBD'")},
    };
    for (const auto& c : cases) {
        platform::log::Capture capture;
        auto r = QuillonApi::urlStatusAnswer("a&b c", c.data, c.status, c.error, blocked);
        EXPECT_EQ(r.key, "a&b c") << c.what;
        EXPECT_EQ(r.data, c.good ? c.data : std::nullopt) << c.what;
        EXPECT_EQ(r.blocked, c.blocked) << c.what;
        EXPECT_EQ(r.categories, c.categories) << c.what;
        EXPECT_EQ(capture.output(), c.output) << c.what;
        EXPECT_TRUE(capture.systemLines().empty()) << c.what;
    }
}

TEST(QuillonApiRequest, KeysArePercentEncodedByteByByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"www.example-host_1.com~", "www.example-host_1.com~"},
        {"AZaz09", "AZaz09"},
        {"https://a.com/p?q=1&r=2#f", "https%3A%2F%2Fa.com%2Fp%3Fq%3D1%26r%3D2%23f"},
        {"a b+c%d", "a%20b%2Bc%25d"},
        {"b\xC3\xBC" "cher", "b%C3%BCcher"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
        {"", ""},
    };
    for (const auto& [key, encoded] : cases) EXPECT_EQ(QuillonApi::percentEncoded(key), encoded) << key;
}

TEST(QuillonApiRequest, TheUrlNeedsAHostThatCannotReshapeIt) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"urlstatus.quillon.invalid", "https://urlstatus.quillon.invalid/url/status?url=a%20b"},
        {"127.0.0.1:8443", "https://127.0.0.1:8443/url/status?url=a%20b"},
        {"[::1]:8443", "https://[::1]:8443/url/status?url=a%20b"},
        {"[::1]", "https://[::1]/url/status?url=a%20b"},
        {"", std::nullopt},
        {"bad host", std::nullopt},
        {"host/path", std::nullopt},
        {"host?x=1", std::nullopt},
        {"user@host", std::nullopt},
        {"host:", std::nullopt},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:80a", std::nullopt},
        {"host:1:2", std::nullopt},
        {":443", std::nullopt},
        {"b\xC3\xBC" "cher.example", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
    };
    for (const auto& [host, url] : cases) EXPECT_EQ(QuillonApi::requestUrl(host, "a b"), url) << host;
}

}  // namespace
}  // namespace selvane
