/*
 * Tests KestraneStub, which takes JSON text, decodes it and forwards the result as calls on the
 * KestraneApiProtocol it holds. RecordingApi implements that protocol by turning each call into
 * one text line, so each test can compare the exact call sequence. platform::log::Capture collects
 * the system log lines. Each test gets a fresh stub built around a RecordingApi that the fixture
 * shares with it, so `api->calls` shows everything the stub forwarded.
 */
#include <gtest/gtest.h>

#include "kestrane/Sources/kestrane-api/KestraneStub.h"
#include "kestrane/Sources/util/TextForms.h"
#include "platform/log/Log.h"

namespace kestrane_api {
namespace {

// Records every call as one line, in order.
class RecordingApi : public KestraneApiProtocol {
public:
    // Lists are formatted with bracketed() and paths with quoted(), so expected entries look like
    // setBlockedCategories ["x", "x"].
    std::vector<std::string> calls;
    // The callbacks are kept so a test can call each one and show that it is the one given to the
    // stub.
    std::vector<EventCallback> callbacks;

    void initialize(const InitOptions& options, EventCallback callback) override {
        calls.push_back("initialize " + options.description());
        callbacks.push_back(std::move(callback));
    }
    void activateNativeService() override { calls.push_back("activateNativeService"); }
    void setBlockedCategories(const std::vector<std::string>& c) override {
        calls.push_back("setBlockedCategories " + kestrane::util::bracketed(c));
    }
    void startFiltering() override { calls.push_back("startFiltering"); }
    void stopFiltering() override { calls.push_back("stopFiltering"); }
    void updateTo(const std::string& path) override { calls.push_back("updateTo " + kestrane::util::quoted(path)); }
    void setWhitelistedDomains(const std::vector<std::string>& d) override {
        calls.push_back("setWhitelistedDomains " + kestrane::util::bracketed(d));
    }
};

class StubTest : public ::testing::Test {
protected:
    // This is a shared_ptr so the test can still read the recorder after handing it to the stub.
    std::shared_ptr<RecordingApi> api = std::make_shared<RecordingApi>();
    KestraneStub stub{api};
    platform::log::Capture log;
};

struct ExecuteCase {
    const char* text;
    std::vector<std::string> calls;
};

// The rows show that a batch is decoded as a whole before anything runs. An unknown commandName in
// the second entry means the startFiltering before it never runs, and "{}" (not an array) runs
// nothing. A null payload is accepted for stopFiltering, and a repeated command runs twice.
TEST_F(StubTest, ExecuteRunsEveryCommandInOrderOrNothing) {
    const ExecuteCase cases[] = {
        {"[]", {}},
        {R"([{"commandName":"startFiltering","payload":{}},{"commandName":"stopFiltering","payload":{}}])",
         {"startFiltering", "stopFiltering"}},
        {R"([{"commandName":"setBlockedCategories","payload":{"categories":["x","x"]}},{"commandName":"setBlockedCategories","payload":{"categories":["x","x"]}}])",
         {R"(setBlockedCategories ["x", "x"])", R"(setBlockedCategories ["x", "x"])"}},
        {R"([{"commandName":"stopFiltering","payload":null}])", {"stopFiltering"}},
        {R"([{"commandName":"updateTo","payload":{"updateFilePath":""}},{"commandName":"setWhitelistedDomains","payload":{"domains":["","a.org"]}},{"commandName":"activateNativeService","payload":{}}])",
         {R"(updateTo "")", R"(setWhitelistedDomains ["", "a.org"])", "activateNativeService"}},
        {R"([{"commandName":"startFiltering","payload":{}},{"commandName":"unknown","payload":{}}])", {}},
        {"{}", {}},
    };
    for (const auto& c : cases) {
        // The stub and the recorder persist across rows, so both records are reset for each row.
        api->calls.clear();
        log.clear();
        stub.executeCommands(c.text);
        EXPECT_EQ(api->calls, c.calls) << c.text;
        // Success logs nothing of the stub's own; a failed read logs one line.
        bool failed = c.calls.empty() && std::string_view(c.text) != "[]";
        EXPECT_EQ(log.systemLines().size(), failed ? 1u : 0u) << c.text;
    }
}

// The two callbacks add 1 and 10, so a total of 11 shows that each ran exactly once.
TEST_F(StubTest, InitializeLogsTheTextFirstAndPassesTheCallbackUnchanged) {
    int called = 0;
    stub.initialize(R"({"currentTimestamp":3})", [&](const std::string&) { ++called; });
    stub.initialize(R"({"ownerApplicationName":"B","currentTimestamp":4})", [&](const std::string&) { called += 10; });
    ASSERT_EQ(api->calls, (std::vector<std::string>{
                              "initialize InitOptions(ownerApplicationName: nil, currentTimestamp: 3)",
                              R"(initialize InitOptions(ownerApplicationName: Optional("B"), currentTimestamp: 4))"}));
    api->callbacks[0]("e");
    api->callbacks[1]("e");
    EXPECT_EQ(called, 11);
    // The raw text is logged as given, before it is decoded.
    EXPECT_EQ(log.systemLines()[0], R"(Init with options: {"currentTimestamp":3})");
}

// Each bad text gives exactly two log lines, the raw text first, and nothing reaches the api.
TEST_F(StubTest, InitializeWithOptionsThatDoNotReadDoesNotReachTheApi) {
    for (const char* bad : {"{}", "[]", R"({"currentTimestamp":"1"})", "garbage"}) {
        log.clear();
        stub.initialize(bad, [](const std::string&) {});
        auto lines = log.systemLines();
        ASSERT_EQ(lines.size(), 2u) << bad;
        EXPECT_EQ(lines[0], std::string("Init with options: ") + bad);
    }
    EXPECT_TRUE(api->calls.empty());
}

}  // namespace
}  // namespace kestrane_api
