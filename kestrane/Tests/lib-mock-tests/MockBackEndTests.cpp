// The mock back ends through their roots, as the libraries' dispatch layer drives them: log lines, state
// events, the data store path from the working folder, and ticks (at a shortened interval; the 5-second
// tick of the loaded library is checked in the C interface tests).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "draskel/Sources/lib-mock/DraskelApiImpl.h"
#include "kestrane/Sources/lib-mock/KestraneApiImpl.h"
#include "kestrane/Sources/lib-mock/MockTesting.h"
#include "platform/log/Log.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/Trace.h"
#include "platform/testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::Trace;

// The options given to every mock; only the timestamp is set.
const std::string kOptions = R"({"currentTimestamp":7})";

// Wraps comma-joined command objects into one batch array.
std::string list(const std::string& commands) { return "[" + commands + "]"; }
const std::string kActivate = R"({"commandName":"activateNativeService","payload":{}})";
const std::string kStart = R"({"commandName":"startFiltering","payload":{}})";
const std::string kStop = R"({"commandName":"stopFiltering","payload":{}})";

// Builds a state event as exact text, with keys in the order the mock writes them. `categories` is
// the inner list, already quoted and comma-joined, for example "news","sport". `path` must already
// be escaped.
std::string state(const std::string& path, bool filtering, bool available, const std::string& categories = "") {
    return std::string(R"({"callbackName":"onStateChange","payload":{"blockedCategories":[)") + categories +
           R"(],"isFiltering":)" + (filtering ? "true" : "false") +
           ",\"nativeServiceAvailable\":" + (available ? "true" : "false") + ",\"secureDataStorePath\":\"" + path + "\"}}";
}

// Puts a backslash before each slash to match written JSON. After an insert at i, the slash sits
// at i+1, so i += 2 steps past it: "/a/b" becomes "\/a\/b".
std::string escaped(std::string path) {
    for (size_t i = 0; (i = path.find('/', i)) != std::string::npos; i += 2) path.insert(i, "\\");
    return path;
}

class KestraneMock : public ::testing::Test {
protected:
    // Shortens the tick to 100 ms before each test, so tick tests finish in well under a second.
    void SetUp() override { kestrane::lib_mock::testing::setTickInterval(100ms); }

    std::shared_ptr<kestrane::lib_mock::KestraneImpl> make() {
        auto mock = std::make_shared<kestrane::lib_mock::KestraneImpl>();
        mock->initialize(kOptions, [trace = trace_](const std::string& e) { trace->add(e); });
        return mock;
    }

    std::shared_ptr<Trace> trace_ = std::make_shared<Trace>();
    platform::log::Capture log_;
};

TEST_F(KestraneMock, CommandsLogChangeTheStateAndSendItAsTheTableSays) {
    auto mock = make();
    EXPECT_TRUE(trace_->all().empty()) << "initialise sends nothing";
    // The expected path is the working folder plus /run/app-data, escaped the way the JSON writes
    // it.
    const std::string path = escaped(std::filesystem::current_path().string() + "/run/app-data");
    mock->executeCommands(list(R"({"commandName":"startFiltering","payload":{}},)"
                               R"({"commandName":"setWhitelistedDomains","payload":{"domains":["a.example"]}},)"
                               R"({"commandName":"updateTo","payload":{"updateFilePath":"/tmp/u.dmg"}},)"
                               R"({"commandName":"setBlockedCategories","payload":{"categories":["news","sport"]}},)" +
                               kActivate + "," + kStop));
    // Six commands give five state events. Filtering turns on while nativeServiceAvailable is
    // still false; the categories appear once set; activation turns availability on; and stopping
    // turns filtering off.
    EXPECT_EQ(trace_->all(), (std::vector<std::string>{
                                 state(path, true, false),
                                 state(path, true, false),
                                 state(path, true, false, R"("news","sport")"),
                                 state(path, true, true, R"("news","sport")"),
                                 state(path, false, true, R"("news","sport")"),
                             }));
    auto lines = log_.systemLines();
    std::vector<std::string> mockLines;
    for (const auto& l : lines)
        if (l.rfind("Mock ", 0) == 0) mockLines.push_back(l);
    // The two initialize lines come from make(); after them there is one line per command, in
    // batch order.
    EXPECT_EQ(mockLines, (std::vector<std::string>{"Mock initialize!", "Mock initialized!", "Mock startFiltering!",
                                                   "Mock setWhitelistedDomains!", "Mock updateTo!",
                                                   "Mock setBlockedCategories!", "Mock activateNativeService!",
                                                   "Mock stopFiltering!"}));
}

// The path is taken at initialize, while the folder is "/", even though the folder is changed back
// before any command runs. "/" joined with "/run/app-data" gives "//run/app-data", with the
// doubled slash kept.
TEST_F(KestraneMock, TheDataStorePathComesFromTheWorkingFolderAlsoWhenItIsTheRoot) {
    const std::string before = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir("/"), 0);
    auto mock = make();
    ASSERT_EQ(::chdir(before.c_str()), 0);
    mock->executeCommands(list(kActivate));
    EXPECT_EQ(trace_->all(), std::vector<std::string>{state("\\/\\/run\\/app-data", false, true)});
}

TEST_F(KestraneMock, TicksSendTheBlockedPageWithTheCategoriesOnlyWhileFiltering) {
    auto mock = make();
    const std::string blocked =
        R"({"callbackName":"onBlockedContent","payload":{"categories":["news"],"url":"https:\/\/www.wikipedia.org\/"}})";
    mock->executeCommands(list(kStart));
    mock->executeCommands(list(R"({"commandName":"setBlockedCategories","payload":{"categories":["news"]}})"));
    // No timer before the activation.
    ASSERT_FALSE(trace_->waitFor(blocked, 1, 400ms));
    mock->executeCommands(list(kActivate));
    // Three blocked pages show that ticking repeats.
    ASSERT_TRUE(trace_->waitFor(blocked, 3));
    mock->executeCommands(list(kStop));
    const long after = trace_->count(blocked);
    EXPECT_FALSE(trace_->waitFor(blocked, after + 1, 400ms));
    mock->executeCommands(list(kStart));
    // Starting again brings the pages back without a second activation.
    EXPECT_TRUE(trace_->waitFor(blocked, after + 1));
}

TEST_F(KestraneMock, AMockThatNobodyHoldsAnyMoreStopsTicking) {
    auto mock = make();
    mock->executeCommands(list(kActivate + "," + kStart));
    const std::string prefix = R"({"callbackName":"onBlockedContent")";
    ASSERT_TRUE(trace_->waitForStarting(prefix, 1));
    // The weak_ptr watches the api object the root holds, without keeping it alive.
    std::weak_ptr<kestrane::lib_mock::KestraneApiImpl> api = mock->api();
    mock.reset();
    // A tick that was running when it went may still finish; none starts afterwards.
    ASSERT_TRUE(platform::testing::waitUntil([&] { return api.expired(); }, 10s));
    const long ticks = trace_->countStarting(prefix);
    // The count is taken after the api has gone; no new page may arrive in the next 400 ms.
    EXPECT_FALSE(trace_->waitForStarting(prefix, ticks + 1, 400ms));
}

TEST(DraskelMock, ScanningSwitchesTheStateAndTicksReportAMadeUpProcess) {
    // The Draskel mock is timed by the same setting from kestrane's lib_mock testing.
    kestrane::lib_mock::testing::setTickInterval(100ms);
    auto trace = std::make_shared<Trace>();
    auto mock = std::make_shared<draskel::lib_mock::DraskelImpl>();
    mock->initialize(kOptions, [trace](const std::string& e) { trace->add(e); });
    mock->executeCommands(R"([{"commandName":"activateNativeService","payload":{}},{"commandName":"startScanning","payload":{}}])");
    ASSERT_TRUE(trace->waitFor(
        R"({"callbackName":"onBlockedContent","payload":{"description":"Some Process","reason":"For Some Reason"}})", 2));
    auto events = trace->all();
    // The activation's state comes first and the scanning state second.
    EXPECT_EQ(events[0], R"({"callbackName":"onStateChange","payload":{"isScanning":false,"nativeServiceAvailable":true}})");
    EXPECT_EQ(events[1], R"({"callbackName":"onStateChange","payload":{"isScanning":true,"nativeServiceAvailable":true}})");
    // Calling updateTo directly on the api, not through a batch, sends the scanning state a second
    // time.
    mock->api()->updateTo("/tmp/x");
    EXPECT_TRUE(trace->waitFor(events[1], 2));
}

}  // namespace
