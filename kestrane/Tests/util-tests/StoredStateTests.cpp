#include "kestrane/Sources/util/StoredState.h"

#include <gtest/gtest.h>

#include <atomic>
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

// A record that counts its decodes, and a reading of it that counts how often it was built.
struct Counted {
    static inline std::atomic<int> decodes{0};
    std::vector<std::string> marks;
    static Counted decode(const json::Value& value) {
        ++decodes;
        return {json::readTextList(json::requireObject(value, "counted"), "marks")};
    }
    json::Value encode() const { return {{"marks", marks}}; }
};
struct CountedReading : Counted {
    static inline std::atomic<int> built{0};
    explicit CountedReading(Counted record) : Counted(std::move(record)) { ++built; }
};

// Each read reads the stored text and logs its line, but a text is decoded (and its reading built) once:
// again only when another text is stored, not when the same text is stored anew.
TEST_F(StoredState, AStoredTextIsDecodedOnceHoweverOftenItIsRead) {
    platform::log::Capture log;
    auto read = [&] { return readSharedStoredState<Counted, CountedReading>(defaults, false); };
    struct Step {
        std::optional<std::string> store;  // written before the reads, as it is
        std::vector<std::string> marks;    // what the reads give
        int decodes, built;                // in all, after the reads
        std::string line;                  // what each read logs first
    };
    const std::string readable = R"({"marks":["a"]})";
    const std::string damaged = R"({"marks":"a"})";
    const Step steps[] = {
        {std::nullopt, {}, 0, 0, "No State Exists, returning default state"},
        {readable, {"a"}, 1, 1, "Some state already exists"},
        {readable, {"a"}, 1, 1, "Some state already exists"},  // the same text stored anew
        {R"({"marks":["a","b"]})", {"a", "b"}, 2, 2, "Some state already exists"},
        {damaged, {}, 3, 2, "Some state already exists"},
        {readable, {"a"}, 4, 3, "Some state already exists"},
    };
    StoredStateDecoder<Counted, CountedReading>::defaultReading();  // built once, for every read of nothing
    const int decodesBefore = Counted::decodes, builtBefore = CountedReading::built;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.store.value_or("nothing"));
        if (step.store) defaults.set(*step.store, kStateKey);
        log.clear();
        auto first = read();
        for (int i = 0; i < 3; ++i) {
            auto again = read();
            EXPECT_EQ(again, first) << "the same reading, shared";
        }
        EXPECT_EQ(first->marks, step.marks);
        EXPECT_EQ(Counted::decodes - decodesBefore, step.decodes);
        EXPECT_EQ(CountedReading::built - builtBefore, step.built);
        std::vector<std::string> expected;
        for (int i = 0; i < 4; ++i) {
            expected.push_back(step.line);
            if (step.store == damaged)
                expected.push_back("The stored state could not be read, returning default state: Expected to decode "
                                   "an array of strings for key \"marks\" but found string instead.");
        }
        EXPECT_EQ(log.systemLines(), expected);
    }
}

}  // namespace
}  // namespace kestrane::util
