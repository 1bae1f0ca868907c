#include "kestrane/Sources/util/StoredState.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/log/Log.h"
#include "platform/testing/TemporaryFolder.h"

namespace kestrane::util {
namespace {

namespace json = platform::json;

// A record whose every change adds a mark, so a change that another one overwrote shows as a missing mark.
struct Tally {
    std::vector<std::string> marks;
    static Tally decode(const json::Value& value) {
        return {json::readTextList(json::requireObject(value, "tally"), "marks")};
    }
    json::Value encode() const { return {{"marks", marks}}; }
    bool operator==(const Tally&) const = default;
};

class StoredState : public ::testing::Test {
protected:
    platform::testing::TemporaryFolder folder;
    platform::defaults::UserDefaults defaults{"vx.stored-state-test", folder.path()};
};

TEST_F(StoredState, UpdatesFromManyThreadsLoseNoChangeAndObserversSeeTheRecordTheirWriteStored) {
    constexpr int kThreads = 4, kRounds = 40;
    std::mutex seenMutex;
    std::vector<size_t> seen;  // the number of marks each observer call read, in call order
    auto observation = defaults.observe(kStateKey, {.initial = false, .newValue = true},
                                        [&](const platform::defaults::KeyValueChange&) {
                                            size_t count = readStoredState<Tally>(defaults, false).marks.size();
                                            std::lock_guard lock(seenMutex);
                                            seen.push_back(count);
                                        });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i)
                updateStoredState<Tally>(defaults, false, [&](Tally& tally) {
                    tally.marks.push_back(std::to_string(t) + ":" + std::to_string(i));
                });
        });
    }
    for (auto& thread : threads) thread.join();

    const Tally stored = readStoredState<Tally>(defaults, false);
    ASSERT_EQ(stored.marks.size(), size_t{kThreads * kRounds});
    for (int t = 0; t < kThreads; ++t) {
        // Each thread's marks are there, in its own order.
        std::vector<std::string> own;
        for (const std::string& mark : stored.marks)
            if (mark.starts_with(std::to_string(t) + ":")) own.push_back(mark);
        ASSERT_EQ(own.size(), size_t{kRounds});
        for (int i = 0; i < kRounds; ++i) EXPECT_EQ(own[i], std::to_string(t) + ":" + std::to_string(i));
    }
    // No other write came between a write and its observers.
    std::vector<size_t> expected;
    for (size_t n = 1; n <= kThreads * kRounds; ++n) expected.push_back(n);
    EXPECT_EQ(seen, expected);
}

TEST_F(StoredState, AnUpdateLogsWhatAReadLogsAndReturnsWhatItStored) {
    platform::log::Capture log;
    Tally first = updateStoredState<Tally>(defaults, true, [](Tally& tally) { tally.marks.push_back("a"); });
    Tally second = updateStoredState<Tally>(defaults, true, [](Tally& tally) { tally.marks.push_back("b"); });
    EXPECT_EQ(first, Tally{{"a"}});
    EXPECT_EQ(second, (Tally{{"a", "b"}}));
    EXPECT_EQ(readStoredState<Tally>(defaults, false), second);
    EXPECT_EQ(log.systemLines(), (std::vector<std::string>{"No State Exists, returning default state",
                                                           R"(Some state already exists: {"marks":["a"]})",
                                                           "Some state already exists"}));
}

}  // namespace
}  // namespace kestrane::util
