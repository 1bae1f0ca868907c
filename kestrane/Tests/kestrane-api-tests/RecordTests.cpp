/*
 * Checks how InitOptions, EventOnStateChange and EventOnBlockedContent are read with
 * platform::json::decodeAs and written with toJson. The reading tests are tables that pair each
 * input text with the record it must give, or with failure. Most writing tests parse both sides
 * with platform::json::parse, so key order does not matter. Exact text is compared only where the
 * exact form is the point: escaped slashes, compact output, description strings and list order. No
 * state is shared between tests.
 */
#include <gtest/gtest.h>

#include "kestrane/Sources/kestrane-api/Events.h"
#include "kestrane/Sources/kestrane-api/InitOptions.h"
#include "kestrane/Sources/util/ToJson.h"
#include "platform/json/Json.h"

namespace kestrane_api {
namespace {

using kestrane::util::toJson;
using platform::json::parse;

// One row of the InitOptions table; when `expected` is empty, the text must fail to decode.
struct OptionsCase {
    const char* text;
    std::optional<InitOptions> expected;
};

// The table fixes these rules. ownerApplicationName may be absent or null, and both give nullopt,
// but a number or an array fails. currentTimestamp is required and must be a whole number within
// int64: 1.0 reads as 1, while 1.5, "5", true, null and 9223372036854775808 (one above INT64_MAX)
// all fail. Unknown keys such as "extra" are ignored. A top level that is not an object, or text
// that does not parse, fails.
TEST(InitOptionsRecord, ReadingTable) {
    const OptionsCase cases[] = {
        {R"({"ownerApplicationName":"Acme","currentTimestamp":5})", InitOptions{"Acme", 5}},
        {R"({"currentTimestamp":0})", InitOptions{std::nullopt, 0}},
        {R"({"ownerApplicationName":null,"currentTimestamp":0})", InitOptions{std::nullopt, 0}},
        {R"({"currentTimestamp":-9223372036854775808,"extra":[1]})", InitOptions{std::nullopt, INT64_MIN}},
        {R"({"currentTimestamp":1.0})", InitOptions{std::nullopt, 1}},
        {R"({"ownerApplicationName":3,"currentTimestamp":0})", std::nullopt},
        {R"({"ownerApplicationName":["a"],"currentTimestamp":0})", std::nullopt},
        {R"({"ownerApplicationName":"Acme"})", std::nullopt},
        {R"({"currentTimestamp":null})", std::nullopt},
        {R"({"currentTimestamp":"5"})", std::nullopt},
        {R"({"currentTimestamp":1.5})", std::nullopt},
        {R"({"currentTimestamp":true})", std::nullopt},
        {R"({"currentTimestamp":9223372036854775808})", std::nullopt},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {"null", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = platform::json::decodeAs<InitOptions>(c.text);
        if (c.expected) {
            // This is an ASSERT because the next line dereferences `read`. Printing error() shows
            // why an expected read failed.
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(read) << c.text;
        }
    }
}

// An absent name is left out of the output, not written as null. The find("null") check makes sure
// no null appears anywhere in the text.
TEST(InitOptionsRecord, WritingLeavesAnAbsentNameOut) {
    EXPECT_EQ(parse(toJson(InitOptions{std::nullopt, 0})).value(), parse(R"({"currentTimestamp":0})").value());
    EXPECT_EQ(toJson(InitOptions{std::nullopt, 0}).find("null"), std::string::npos);
    EXPECT_EQ(parse(toJson(InitOptions{"Not real", 0})).value(),
              parse(R"({"ownerApplicationName":"Not real","currentTimestamp":0})").value());
}

// Both strings are compared exactly: a present name shows as Optional("Acme") and an absent one as
// nil.
TEST(InitOptionsRecord, DescriptionNamesFieldsAndValues) {
    EXPECT_EQ(InitOptions({"Acme", 7}).description(), R"(InitOptions(ownerApplicationName: Optional("Acme"), currentTimestamp: 7))");
    EXPECT_EQ(InitOptions({std::nullopt, 0}).description(), "InitOptions(ownerApplicationName: nil, currentTimestamp: 0)");
}

// One row of the state-event table; `reads` says whether decoding must succeed.
struct StateCase {
    const char* text;
    bool reads;
};

// All four payload keys are required, and each must have its JSON type: isFiltering rejects 1 and
// "true", secureDataStorePath rejects null, and category elements must be strings. Extra payload
// keys, repeated categories and any reordering of keys are accepted. callbackName must be present
// and a string, but any string reads. A payload that is missing, null or an array fails.
TEST(StateRecord, ReadingTable) {
    const StateCase cases[] = {
        {R"({"callbackName":"onStateChange","payload":{"secureDataStorePath":"","blockedCategories":[],"isFiltering":false,"nativeServiceAvailable":false}})", true},
        {R"({"payload":{"nativeServiceAvailable":true,"isFiltering":true,"blockedCategories":["a","a"],"secureDataStorePath":"\/x","more":1},"callbackName":"other"})", true},
        {R"({"callbackName":"onStateChange"})", false},
        {R"({"callbackName":"onStateChange","payload":null})", false},
        {R"({"callbackName":"onStateChange","payload":[]})", false},
        {R"({"payload":{"secureDataStorePath":"","blockedCategories":[],"isFiltering":false,"nativeServiceAvailable":false}})", false},
        {R"({"callbackName":null,"payload":{"secureDataStorePath":"","blockedCategories":[],"isFiltering":false,"nativeServiceAvailable":false}})", false},
        {R"({"callbackName":"onStateChange","payload":{"blockedCategories":[],"isFiltering":false,"nativeServiceAvailable":false}})", false},
        {R"({"callbackName":"onStateChange","payload":{"secureDataStorePath":"","isFiltering":false,"nativeServiceAvailable":false}})", false},
        {R"({"callbackName":"onStateChange","payload":{"secureDataStorePath":"","blockedCategories":[],"nativeServiceAvailable":false}})", false},
        {R"({"callbackName":"onStateChange","payload":{"secureDataStorePath":"","blockedCategories":[],"isFiltering":false}})", false},
        {R"({"callbackName":"onStateChange","payload":{"secureDataStorePath":"","blockedCategories":[],"isFiltering":1,"nativeServiceAvailable":false}})", false},
        {R"({"callbackName":"onStateChange","payload":{"secureDataStorePath":"","blockedCategories":[],"isFiltering":"true","nativeServiceAvailable":false}})", false},
        {R"({"callbackName":"onStateChange","payload":{"secureDataStorePath":null,"blockedCategories":[],"isFiltering":false,"nativeServiceAvailable":false}})", false},
        {R"({"callbackName":"onStateChange","payload":{"secureDataStorePath":"","blockedCategories":[null],"isFiltering":false,"nativeServiceAvailable":false}})", false},
        {"not json", false},
    };
    // Only acceptance is checked here; the field values read are checked by the tests below.
    for (const auto& c : cases) EXPECT_EQ(platform::json::decodeAs<EventOnStateChange>(c.text).ok(), c.reads) << c.text;
}

// Decoding keeps callbackName as written and does not require "onStateChange".
TEST(StateRecord, ReadingKeepsAnotherCallbackName) {
    auto read = platform::json::decodeAs<EventOnStateChange>(
        R"({"callbackName":"other","payload":{"secureDataStorePath":"","blockedCategories":[],"isFiltering":false,"nativeServiceAvailable":true}})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->callbackName, "other");
    EXPECT_TRUE(read->payload.nativeServiceAvailable);
}

TEST(StateRecord, WrittenCompactWithEscapedSlashesAndReadBackEqual) {
    // The categories include a repeat and an empty string, so the round trip also checks that both
    // survive, in order.
    EventOnStateChange state("/Library/Application Support/Acme/SecureDataStore", {"C", "C", ""}, true, true);
    std::string text = toJson(state);
    // Each slash in a string value is written as \/.
    EXPECT_NE(text.find(R"("\/Library\/Application Support\/Acme\/SecureDataStore")"), std::string::npos) << text;
    // The output is compact: there is no ": " separator and no newline.
    EXPECT_EQ(text.find(": "), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find(R"("callbackName":"onStateChange")"), std::string::npos);
    auto back = platform::json::decodeAs<EventOnStateChange>(text);
    ASSERT_TRUE(back) << back.error();
    // Equality after reading back shows that the \/ escapes are undone on reading.
    EXPECT_EQ(*back, state);
}

// A default-constructed state still writes every key, with empty or false values, instead of
// omitting any.
TEST(StateRecord, TheAllFalseStateHasEveryKey) {
    EXPECT_EQ(parse(toJson(EventOnStateChange())).value(),
              parse(R"({"callbackName":"onStateChange","payload":{"blockedCategories":[],"isFiltering":false,"nativeServiceAvailable":false,"secureDataStorePath":""}})").value());
}

TEST(BlockedContentRecord, WritesUrlAndCategoriesAndReadsBack) {
    EventOnBlockedContent e("shop.example.org", {"news", "games"});
    EXPECT_EQ(parse(toJson(e)).value(),
              parse(R"({"callbackName":"onBlockedContent","payload":{"url":"shop.example.org","categories":["news","games"]}})").value());
    auto back = platform::json::decodeAs<EventOnBlockedContent>(toJson(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
    // A payload without categories does not decode.
    EXPECT_FALSE(platform::json::decodeAs<EventOnBlockedContent>(R"({"callbackName":"onBlockedContent","payload":{"url":"x"}})"));
}

// The list keeps the given order and its duplicates, and slashes inside elements are escaped, so
// "a/b" becomes "a\/b".
TEST(ToJson, ListOfTextsKeepsOrderAndRepeats) {
    EXPECT_EQ(toJson(std::vector<std::string>{"b.org", "a/b", "b.org"}), R"(["b.org","a\/b","b.org"])");
    EXPECT_EQ(toJson(std::vector<std::string>{}), "[]");
}

}  // namespace
}  // namespace kestrane_api
