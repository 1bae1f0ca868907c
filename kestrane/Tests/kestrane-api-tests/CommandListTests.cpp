/*
 * Checks how kestrane_api reads and writes command lists. A table pairs input texts with the
 * commands they must give, or with failure of the whole list. One command of each of six kinds is
 * written, checked for its JSON shape and read back to the same commands. The name texts are
 * checked to map to names and back. decodeList gives either the commands or an error text, and
 * every failure must carry a non-empty one.
 */
#include <gtest/gtest.h>

#include "kestrane/Sources/kestrane-api/Command.h"
#include "platform/json/Json.h"

namespace kestrane_api {
namespace {

using Commands = std::vector<Command>;

// One row of the reading table.
struct ReadCase {
    const char* text;
    std::optional<Commands> expected;  // nullopt: the whole list fails
};

TEST(CommandList, ReadingTable) {
    const ReadCase cases[] = {
        {"[]", Commands{}},
        {R"([{"commandName":"startFiltering","payload":{}}])", Commands{StartFilteringPayload{}}},
        // The value under "payload" of a command without fields is not examined, but the key must exist.
        {R"([{"commandName":"startFiltering","payload":null}])", Commands{StartFilteringPayload{}}},
        {R"([{"commandName":"startFiltering","payload":[]}])", Commands{StartFilteringPayload{}}},
        {R"([{"commandName":"stopFiltering","payload":5}])", Commands{StopFilteringPayload{}}},
        {R"([{"commandName":"activateNativeService","payload":"x"}])", Commands{ActivateNativeServicePayload{}}},
        {R"([{"commandName":"startFiltering"}])", std::nullopt},
        // Lists keep order and duplicates; extra keys are ignored at both levels, key order does not matter.
        {R"([{"payload":{"categories":["b","a","b"],"x":1},"commandName":"setBlockedCategories","extra":true}])",
         Commands{SetBlockedCategoriesPayload{{"b", "a", "b"}}}},
        {R"([{"commandName":"setBlockedCategories","payload":{"categories":[]}},{"commandName":"stopFiltering","payload":{}}])",
         Commands{SetBlockedCategoriesPayload{{}}, StopFilteringPayload{}}},
        {R"([{"commandName":"setWhitelistedDomains","payload":{"domains":["*.example.org"]}}])",
         Commands{SetWhitelistedDomainsPayload{{"*.example.org"}}}},
        {R"([{"commandName":"updateTo","payload":{"updateFilePath":""}}])", Commands{UpdateToPayload{""}}},
        {R"([{"commandName":"updateTo","payload":{"updateFilePath":"\/tmp\/a b.dmg"}}])", Commands{UpdateToPayload{"/tmp/a b.dmg"}}},
        // Payloads with fields.
        {R"([{"commandName":"setBlockedCategories","payload":null}])", std::nullopt},
        {R"([{"commandName":"setBlockedCategories","payload":{"categories":null}}])", std::nullopt},
        {R"([{"commandName":"setBlockedCategories","payload":{"categories":"news"}}])", std::nullopt},
        {R"([{"commandName":"setBlockedCategories","payload":{"categories":["a",1]}}])", std::nullopt},
        {R"([{"commandName":"setBlockedCategories","payload":{}}])", std::nullopt},
        {R"([{"commandName":"setWhitelistedDomains","payload":{"categories":[]}}])", std::nullopt},
        // The payload is read as the named command's record only.
        {R"([{"commandName":"updateTo","payload":{"categories":[]}}])", std::nullopt},
        {R"([{"commandName":"updateTo","payload":{"updateFilePath":3}}])", std::nullopt},
        // Names are exact.
        {R"([{"commandName":"StartFiltering","payload":{}}])", std::nullopt},
        {R"([{"commandName":"startfiltering","payload":{}}])", std::nullopt},
        {R"([{"commandName":" startFiltering","payload":{}}])", std::nullopt},
        {R"([{"commandName":"startScanning","payload":{}}])", std::nullopt},
        {R"([{"commandName":null,"payload":{}}])", std::nullopt},
        {R"([{"commandName":3,"payload":{}}])", std::nullopt},
        {R"([{"payload":{}}])", std::nullopt},
        // One faulty element fails the whole list, the valid ones before it included.
        {R"([{"commandName":"startFiltering","payload":{}},{"commandName":"nope","payload":{}}])", std::nullopt},
        {R"([{"commandName":"startFiltering","payload":{}},5])", std::nullopt},
        // Not a list.
        {R"({"commandName":"startFiltering","payload":{}})", std::nullopt},
        {R"("startFiltering")", std::nullopt},
        {"null", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    // For a readable row, the error text is printed on failure so that a wrong rejection shows
    // why.
    for (const auto& c : cases) {
        auto read = CommandListCoding::decodeList(c.text);
        if (c.expected) {
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(read) << c.text;
            // A rejected list must explain itself with a non-empty error.
            EXPECT_FALSE(read.error().empty()) << c.text;
        }
    }
}

TEST(CommandList, WritingGivesTwoKeysCompactWithEscapedSlashesAndReadsBack) {
    // Duplicate and non-ASCII categories and an empty domain list must survive the round trip
    // unchanged.
    Commands all{commandFrom(ActivateNativeServicePayload{}),
                 commandFrom(SetBlockedCategoriesPayload{{"news", "news", "ünï"}}),
                 commandFrom(SetWhitelistedDomainsPayload{{}}),
                 commandFrom(StartFilteringPayload{}),
                 commandFrom(StopFilteringPayload{}),
                 commandFrom(UpdateToPayload{"/Users/u/Downloads/Acme 2.dmg"})};
    std::string text = CommandListCoding::encodeList(all);
    // Compact: the whole list is written on one line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Slashes are written as "\/" while the space stays as it is.
    EXPECT_NE(text.find(R"("updateFilePath":"\/Users\/u\/Downloads\/Acme 2.dmg")"), std::string::npos) << text;
    auto parsed = platform::json::parse(text).value();
    ASSERT_EQ(parsed.size(), 6u);
    // Each record has exactly two keys, commandName and payload, even for commands without fields.
    for (const auto& record : parsed) EXPECT_EQ(record.size(), 2u);
    // A command without fields writes an empty object, and an empty list field writes an empty
    // array.
    EXPECT_EQ(parsed[0]["payload"], platform::json::Value::object());
    EXPECT_EQ(parsed[2]["payload"]["domains"], platform::json::Value::array());
    EXPECT_EQ(parsed[4]["commandName"], "stopFiltering");
    auto back = CommandListCoding::decodeList(text);
    ASSERT_TRUE(back) << back.error();
    // Reading the written text gives back the same six commands in order.
    EXPECT_EQ(*back, all);
}

TEST(CommandList, CommandNameTextsRoundTrip) {
    for (auto name : {CommandName::activateNativeService, CommandName::setBlockedCategories,
                      CommandName::setWhitelistedDomains, CommandName::startFiltering, CommandName::stopFiltering,
                      CommandName::updateTo}) {
        // text and fromText are inverses for all six names.
        EXPECT_EQ(CommandNames::fromText(CommandNames::text(name)), name);
    }
    // Matching is exact: a capitalised name or an empty text gives no name.
    EXPECT_EQ(CommandNames::fromText("UpdateTo"), std::nullopt);
    EXPECT_EQ(CommandNames::fromText(""), std::nullopt);
}

}  // namespace
}  // namespace kestrane_api
