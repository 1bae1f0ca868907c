/*
 * Tests the JSON side of the Draskel API: reading and writing command lists, the text of the state
 * and blocked-content event records, and how DraskelStub logs and forwards a list of commands to
 * an API object. The stub is given a RecordingApi, which keeps the name of each call, so a test
 * reads back which commands ran and in what order. platform::log::Capture collects the system log
 * lines that the stub writes while it is in scope.
 */
#include <gtest/gtest.h>

#include "draskel/Sources/draskel-api/DraskelStub.h"
#include "draskel/Sources/util/ToJson.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"

namespace draskel_api {
namespace {

using draskel::util::toJson;
using platform::json::parse;
using Commands = std::vector<Command>;

// Each case pairs a list's text with the commands it should read as, or nullopt where reading must
// fail. A null, numeric or extra payload is accepted, and so is an extra key. A missing payload,
// an unknown or wrongly cased name, or a top-level object instead of an array fails. One bad entry
// fails the whole list, even after a good one.
TEST(DraskelCommandList, ReadingTable) {
    const std::pair<const char*, std::optional<Commands>> cases[] = {
        {"[]", Commands{}},
        {R"([{"commandName":"stopScanning","payload":null}])", Commands{StopScanningPayload{}}},
        {R"([{"commandName":"activateNativeService","payload":{}},{"commandName":"stopScanning","payload":{"x":1}}])",
         Commands{ActivateNativeServicePayload{}, StopScanningPayload{}}},
        {R"([{"commandName":"startScanning","payload":7,"more":true}])", Commands{StartScanningPayload{}}},
        {R"([{"commandName":"stopScanning"}])", std::nullopt},
        {R"([{"commandName":"startFiltering","payload":{}}])", std::nullopt},
        {R"([{"commandName":"startScanning","payload":{}},{"commandName":"setBlockedCategories","payload":{"categories":[]}}])",
         std::nullopt},
        {R"([{"commandName":"StartScanning","payload":{}}])", std::nullopt},
        {R"({"commandName":"startScanning","payload":{}})", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto read = CommandListCoding::decodeList(text);
        // ASSERT rather than EXPECT, so that a failed read whose case expects commands ends here
        // before *read is taken.
        ASSERT_EQ(read.ok(), expected.has_value()) << text;
        if (expected) {
            EXPECT_EQ(*read, *expected) << text;
        }
    }
}

// Both sides are parsed, so key order and spacing in the written text do not matter.
TEST(DraskelCommandList, WritingAStartScanningCommand) {
    EXPECT_EQ(parse(CommandListCoding::encodeList({commandFrom(StartScanningPayload{})})).value(),
              parse(R"([{"commandName":"startScanning","payload":{}}])").value());
}

TEST(DraskelRecords, StateAndBlockedContentWriteAndRead) {
    // A default-constructed state record writes both flags as false.
    EXPECT_EQ(parse(toJson(EventOnStateChange())).value(),
              parse(R"({"callbackName":"onStateChange","payload":{"isScanning":false,"nativeServiceAvailable":false}})").value());
    EventOnBlockedContent found("", "virus");
    EXPECT_EQ(parse(toJson(found)).value(),
              parse(R"({"callbackName":"onBlockedContent","payload":{"description":"","reason":"virus"}})").value());
    // Forward slashes in a written string come out escaped as \/, so the raw text is searched for
    // the escaped form.
    EXPECT_NE(toJson(EventOnBlockedContent("/usr/bin/evil", "virus")).find(R"("\/usr\/bin\/evil")"), std::string::npos);
    auto state = platform::json::decodeAs<EventOnStateChange>(toJson(EventOnStateChange(true, false)));
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, EventOnStateChange(true, false));
    // Each of these must fail to read as a state record: an integer where a boolean belongs, a
    // missing flag, and a blocked-content record.
    for (const char* bad : {R"({"callbackName":"onStateChange","payload":{"isScanning":1,"nativeServiceAvailable":false}})",
                            R"({"callbackName":"onStateChange","payload":{"isScanning":true}})",
                            R"({"callbackName":"onBlockedContent","payload":{"description":""}})"})
        EXPECT_FALSE(platform::json::decodeAs<EventOnStateChange>(bad)) << bad;
}

// Test double that appends one string per call in order; initialize adds the options' description
// and ignores the callback.
class RecordingApi : public DraskelApiProtocol {
public:
    std::vector<std::string> calls;
    void initialize(const InitOptions& o, EventCallback) override { calls.push_back("initialize " + o.description()); }
    void activateNativeService() override { calls.push_back("activateNativeService"); }
    void startScanning() override { calls.push_back("startScanning"); }
    void stopScanning() override { calls.push_back("stopScanning"); }
};

TEST(DraskelStubTest, LogsEachListThatReadsThenRunsItInOrder) {
    auto api = std::make_shared<RecordingApi>();
    DraskelStub stub(api);
    platform::log::Capture log;
    stub.executeCommands("[]");
    // Even an empty list logs the line, with the list's raw text appended.
    EXPECT_EQ(log.systemLines(), std::vector<std::string>{"Executing commands...[]"});
    log.clear();
    std::string list = R"([{"commandName":"startScanning","payload":{}},{"commandName":"stopScanning","payload":null}])";
    stub.executeCommands(list);
    EXPECT_EQ(log.systemLines(), std::vector<std::string>{"Executing commands..." + list});
    EXPECT_EQ(api->calls, (std::vector<std::string>{"startScanning", "stopScanning"}));
}

// Each failed read logs one line, two in all here, but not the "Executing commands..." line, and
// no call reaches the API.
TEST(DraskelStubTest, AListThatDoesNotReadLogsOnlyTheFailure) {
    auto api = std::make_shared<RecordingApi>();
    DraskelStub stub(api);
    platform::log::Capture log;
    stub.executeCommands(R"([{"commandName":"stopScanning"}])");
    stub.executeCommands(R"([{"commandName":"startFiltering","payload":{}}])");
    EXPECT_TRUE(api->calls.empty());
    auto lines = log.systemLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) EXPECT_EQ(l.find("Executing commands..."), std::string::npos);
}

TEST(DraskelStubTest, InitializeReadsTheSharedOptions) {
    auto api = std::make_shared<RecordingApi>();
    DraskelStub stub(api);
    stub.initialize(R"({"currentTimestamp":9})", nullptr);
    stub.initialize("{}", nullptr);
    // Only the first call reaches the API, so "{}" is not accepted as options; an absent
    // ownerApplicationName prints as nil.
    EXPECT_EQ(api->calls, std::vector<std::string>{"initialize InitOptions(ownerApplicationName: nil, currentTimestamp: 9)"});
}

}  // namespace
}  // namespace draskel_api
