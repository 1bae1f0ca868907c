/*
 * Tests the parts of QuillonApi that need no network. These are: judging a parsed answer against
 * blocked categories; turning a body, HTTP status and transport error into a result with its log
 * output; the size limit on answers; percent-encoding keys; and building the request URL from a
 * host. judgeAnswerBytes, a separate reader that judges kept answers from raw bytes, is held to
 * the parser: every body in one table goes through both, and they must agree on acceptance and
 * judgement. Log text is compared exactly, split between standard output and the system log.
 */
#include "kestrane/Sources/selvane/QuillonApi.h"

#include <gtest/gtest.h>

#include "kestrane/Sources/selvane/UrlStatusAnswerReader.h"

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

// The cases show the rule: candidates are the status message, used only when the code is 1, then
// the categories. Candidates that are in the blocked list are kept in candidate order with
// repeats, and any non-text part adds nothing. With no match, blocked is false and categories
// nullopt.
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
        // Every answer here must parse. It is then judged with the list as plain texts and as a
        // BlockedCategories, and both must give the same judgement.
        auto object = platform::json::parse(c.answer);
        ASSERT_TRUE(object) << c.what;
        EXPECT_EQ(QuillonApi::urlShouldBeBlockedJSON(*object, c.blocked), c.expected) << c.what;
        EXPECT_EQ(QuillonApi::urlShouldBeBlockedJSON(*object, BlockedCategories(c.blocked)), c.expected) << c.what;
    }
}

// A kept answer is judged from its bytes by a reader of its own; it must take exactly the bodies that the
// parser takes as good answers, and judge them alike, also where JSON's corners are.
TEST(QuillonApiKeptAnswer, TheBytesReaderTakesAndJudgesWhatTheParserDoes) {
    struct Case {
        const char* what;
        std::string body;
        std::optional<QuillonApi::Judgement> expected;  // none: not a good answer
    };
    // The list includes non-ASCII entries and a quote, so escaped texts in bodies only match if
    // they decode to these same bytes.
    const Texts blocked{"news", "n\xc3\xa9ws", "malware", "\xf0\x9f\x98\x80", "a\"b"};
    using J = QuillonApi::Judgement;
    const J allowed{false, std::nullopt};
    // nullopt means neither reader may take the body as a good answer. Repeated keys, escapes,
    // numbers at the edges of their range, surrogates and trailing bytes are where two readers
    // most easily differ.
    const Case cases[] = {
        {"typical", R"({"status_code":0,"status_message":"ok","categories":["news","sports"],"reputation":87})",
         J{true, Texts{"news"}}},
        {"the code's message first", R"({"categories":["news"],"status_message":["malware"],"status_code":1})",
         J{true, Texts{"malware", "news"}}},
        {"the last of repeated keys counts",
         R"({"status_code":1,"categories":["news"],"categories":["x"],"status_code":0,"status_message":"malware"})",
         allowed},
        {"escaped keys and texts",
         R"({"status\u005fcode":1,"status_message":"n\u00e9ws","categories":["a\"b","\ud83d\ude00","\/"]})",
         J{true, Texts{"n\xc3\xa9ws", "a\"b", "\xf0\x9f\x98\x80"}}},
        {"a byte order mark and whitespace", "\xef\xbb\xbf \t\r\n{ \"status_code\" : 0 , \"categories\" : [ \"news\" ] }\n",
         J{true, Texts{"news"}}},
        {"code 1 as 1.0e0, -0 as 0", R"({"status_code":1.0e0,"status_message":"malware","n":-0})",
         J{true, Texts{"malware"}}},
        {"code -0", R"({"status_code":-0,"categories":["news"]})", J{true, Texts{"news"}}},
        {"deep and wide members are skipped", R"({"x":[[[{"a":{"b":[true,false,null,-1.5e-3,"s"]}}]]],"status_code":0})",
         allowed},
        {"an array of texts with a non-text adds nothing", R"({"status_code":0,"categories":["news",1]})", allowed},
        {"huge integers fall back to doubles", R"({"status_code":0,"n":123456789012345678901234567890})", allowed},
        {"code 2^64 is no integer", R"({"status_code":18446744073709551616})", std::nullopt},
        {"a double that overflows", R"({"status_code":0,"n":1e400})", std::nullopt},
        {"an integer too long for a double",
         "{\"status_code\":0,\"n\":" + std::string(400, '9') + "}", std::nullopt},
        {"a tiny double is fine", R"({"status_code":0,"n":1e-400,"categories":["news"]})", J{true, Texts{"news"}}},
        {"a lone low surrogate", R"({"status_code":0,"n":"\udc00"})", std::nullopt},
        {"a high surrogate without its low one", R"({"status_code":0,"n":"\ud83dx"})", std::nullopt},
        {"a raw control character in a text", "{\"status_code\":0,\"n\":\"a\tb\"}", std::nullopt},
        {"bytes that are not UTF-8 in a text", "{\"status_code\":0,\"n\":\"\xc0\xaf\"}", std::nullopt},
        {"an unknown escape", R"({"status_code":0,"n":"\x41"})", std::nullopt},
        {"a leading zero", R"({"status_code":0,"n":01})", std::nullopt},
        {"a trailing comma", R"({"status_code":0,})", std::nullopt},
        {"text after the object", R"({"status_code":0} {})", std::nullopt},
        {"a NUL after the object", std::string("{\"status_code\":0}\0", 18), std::nullopt},
        {"half a byte order mark", "\xef\xbb{\"status_code\":0}", std::nullopt},
        {"an empty object", "{}", std::nullopt},
        {"an array", R"([{"status_code":0}])", std::nullopt},
        {"code as text", R"({"status_code":"0"})", std::nullopt},
        {"code 1.5", R"({"status_code":1.5})", std::nullopt},
        {"an open object", R"({"status_code":0,"x":{"a":1})", std::nullopt},
    };
    // Built once and shared by both readers.
    const BlockedCategories lookUp(blocked);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Keeps the parser's fault lines out of the test output; they are not checked here.
        platform::log::Capture quiet;
        auto fresh = QuillonApi::urlStatusAnswer("key", c.body, 200, std::nullopt, lookUp);
        std::optional<J> parsed;
        // A result counts as good when it keeps its data; only then is its judgement compared.
        if (fresh.data) parsed = J{fresh.blocked, fresh.categories};
        EXPECT_EQ(parsed, c.expected) << "the parser";
        EXPECT_EQ(judgeAnswerBytes(c.body, lookUp), c.expected) << "the bytes reader";
    }
}

// A real answer is a few hundred bytes: past 1 MiB an answer is not used, and the system log says so.
TEST(QuillonApiAnswer, AnAnswerLargerThanOneMebibyteIsNotUsedWithALogLine) {
    // Builds a good answer of exactly size bytes by padding a text member. It takes the prefix,
    // then size minus the prefix minus 2 x's, then the closing quote and brace. size must be at
    // least the prefix length plus 2.
    auto answerOf = [](std::size_t size) {
        std::string body = R"({"status_code":0,"categories":["news"],"padding":")";
        body.append(size - body.size() - 2, 'x');
        return body + "\"}";
    };
    // largest sits exactly at kMaximumAnswerBytes and must be used; tooLarge is one byte over.
    const std::string largest = answerOf(QuillonApi::kMaximumAnswerBytes);
    const std::string tooLarge = answerOf(QuillonApi::kMaximumAnswerBytes + 1);
    const std::string line = "The URL-status answer for a.example is larger than 1048576 bytes: it is not used";
    {
        platform::log::Capture capture;
        auto r = QuillonApi::urlStatusAnswer("a.example", largest, 200, std::nullopt, Texts{"news"});
        EXPECT_EQ(r.data, largest);
        EXPECT_TRUE(r.blocked);
        EXPECT_TRUE(capture.lines().empty());
    }
    struct Case {
        const char* what;
        std::optional<std::string> data;
        std::optional<int> status;
        std::optional<TransportError> error;
    };
    // The size rule applies whatever the HTTP status. A transport stop at the session's size bound
    // logs the same system line as a body one byte too large.
    const Case cases[] = {
        {"one byte too many", tooLarge, 200, std::nullopt},
        {"one byte too many with another status", tooLarge, 404, std::nullopt},
        {"the transfer stopped at the session's bound", std::nullopt, std::nullopt,
         TransportError{ErrorCode::dataLengthExceedsMaximum, "resource exceeds maximum size"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::log::Capture capture;
        auto r = QuillonApi::urlStatusAnswer("a.example", c.data, c.status, c.error, Texts{"news"});
        EXPECT_EQ(r.data, std::nullopt);
        EXPECT_FALSE(r.blocked);
        EXPECT_EQ(capture.systemLines(), Texts{line});
        // A size fault writes nothing to standard output, not even the DataTask line.
        EXPECT_EQ(capture.output(), "");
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

// Asks the JSON parser for its own description of why body fails, so expected text follows the
// parser's wording. The EXPECT_FALSE fails the case if the body parses.
std::string parserError(std::string_view body) {
    std::string description;
    EXPECT_FALSE(platform::json::parseDocument(body, &description));
    return description;
}

// Standard output for a body that is not JSON is three entries, each followed by a blank line: the
// parser error, the body as shown, and the plain error line. value_or evaluates its argument
// anyway, so parserError still checks the body fails to parse even when shownError is given.
std::string threeEntries(std::string_view body, std::string_view shownBody,
                         std::optional<std::string> shownError = std::nullopt) {
    return "DataTask JSON error: " + shownError.value_or(parserError(body)) + "\n\nDataTask error: " +
           std::string(shownBody) + "\n\nDataTask error \n\n";
}

// Written once for each refused answer that is not a transport error and is not text that fails to
// parse.
const std::string dataTaskError = "DataTask error \n\n";

TEST(QuillonApiAnswer, OnlyAGoodAnswerKeepsItsBytesAndEachFaultSaysWhatItShould) {
    const Texts blocked{"news", "games"};
    // A transport error alone writes nothing. A missing body or response, a status other than 200,
    // a top level that is not an object, or a status_code other than 0 or 1 writes the plain line.
    // Only text that is not JSON adds the parser and body entries.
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
        // The key holds characters that would need encoding in a URL; the result must carry it
        // unchanged.
        auto r = QuillonApi::urlStatusAnswer("a&b c", c.data, c.status, c.error, blocked);
        EXPECT_EQ(r.key, "a&b c") << c.what;
        // Data is kept only for a good answer; every refused answer has none.
        EXPECT_EQ(r.data, c.good ? c.data : std::nullopt) << c.what;
        EXPECT_EQ(r.blocked, c.blocked) << c.what;
        EXPECT_EQ(r.categories, c.categories) << c.what;
        EXPECT_EQ(capture.output(), c.output) << c.what;
        EXPECT_TRUE(capture.systemLines().empty()) << c.what;
    }
}

TEST(QuillonApiRequest, KeysArePercentEncodedByteByByte) {
    // Letters, digits, '-', '.', '_' and '~' pass through. Every other byte, including NUL and
    // non-ASCII bytes, becomes % and two upper-case hex digits, and the empty key stays empty.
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
    // A host is accepted as a name, an IPv4 address or a bracketed IPv6 address, with an optional
    // numeric port. The port is refused when empty, 0, 65536 or not all digits. Anything that
    // could add a path, query, user part, extra colon or non-ASCII byte gives no URL.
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
    // Every accepted URL uses https and the /url/status path, with the key "a b" encoded as the
    // url value a%20b.
    for (const auto& [host, url] : cases) EXPECT_EQ(QuillonApi::requestUrl(host, "a b"), url) << host;
}

}  // namespace
}  // namespace selvane
