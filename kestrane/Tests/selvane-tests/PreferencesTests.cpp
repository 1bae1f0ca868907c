/*
 * Tests Preferences, which keeps a state and a list of whitelisted domains as JSON texts under
 * StateKey and WhitelistedDomainsKey in one shared user-defaults store, and writes to the system
 * log whether something was stored. The fixture clears both keys and the captured log before each
 * case, because the store is shared by the whole test program. Cases cover defaults for absent or
 * unreadable values, exact round trips, order and repeats, concurrent writers and readers, and
 * persistence. Persistence is checked by spawning this same binary to run a disabled test that
 * reads back what the parent wrote.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "kestrane/Sources/selvane/Preferences.h"
#include "kestrane/Sources/util/ToJson.h"
#include "platform/log/Log.h"
#include "platform/testing/TemporaryFolder.h"

// The process environment, copied into the child by runSelf.
extern char** environ;

namespace selvane {
namespace {

using kestrane_api::EventOnStateChange;

class PreferencesTest : public ::testing::Test {
protected:
    // The store is the test program's one: each case starts from nothing stored, and reads only its own lines.
    void SetUp() override {
        Preferences::sharedUserDefaults().removeObject("StateKey");
        Preferences::sharedUserDefaults().removeObject("WhitelistedDomainsKey");
        log.clear();
    }

    // Collects log lines for the fixture's lifetime; SetUp clears it so only this case's lines
    // count.
    platform::log::Capture log;
};

TEST_F(PreferencesTest, NothingStoredGivesTheDefaultStateAndStoresNothing) {
    // Reading twice checks that a read with nothing stored stores nothing: both reads log the same
    // line and the key stays absent.
    EXPECT_EQ(Preferences::state(), EventOnStateChange());
    EXPECT_EQ(Preferences::state(), EventOnStateChange());
    EXPECT_EQ(log.systemLines(), (std::vector<std::string>{"No State Exists, returning default state",
                                                           "No State Exists, returning default state"}));
    EXPECT_FALSE(Preferences::sharedUserDefaults().string("StateKey"));
}

TEST_F(PreferencesTest, AStateWrittenReadsBackEqualWithItsCallbackName) {
    EventOnStateChange state("/Library/Application Support/Acme/SecureDataStore", {"news", "games"}, true, false);
    // A callbackName other than the default shows that the name is stored and read back, not
    // refilled from a default.
    state.callbackName = "somethingElse";
    Preferences::setState(state);
    std::string stored = *Preferences::sharedUserDefaults().string("StateKey");
    // The stored text escapes each '/' as '\/', so the search is for the escaped path.
    EXPECT_NE(stored.find(R"(\/Library\/Application Support\/Acme\/SecureDataStore)"), std::string::npos) << stored;
    // Cleared after setState so only the read's log line is compared.
    log.clear();
    EXPECT_EQ(Preferences::state(), state);
    EXPECT_EQ(log.systemLines(), std::vector<std::string>{"Some state already exists"});
}

TEST_F(PreferencesTest, AStoredTextThatIsNotAStateReadsAsDefaultAndStaysInPlace) {
    // A text that is not JSON, an object that is not a complete state, and an array.
    for (const char* bad : {"not json", R"({"callbackName":"onStateChange","payload":{"isFiltering":1}})", "[]"}) {
        Preferences::sharedUserDefaults().set(bad, "StateKey");
        log.clear();
        EXPECT_EQ(Preferences::state(), EventOnStateChange()) << bad;
        // Each bad read logs two system lines, checked only by count. The bad text is then left in
        // place rather than replaced by the default.
        EXPECT_EQ(log.systemLines().size(), 2u) << bad;
        EXPECT_EQ(*Preferences::sharedUserDefaults().string("StateKey"), bad);
    }
}

TEST_F(PreferencesTest, WhitelistDefaultsToEmptyAndKeepsOrderAndRepeats) {
    EXPECT_TRUE(Preferences::whitelistedDomains().empty());
    EXPECT_EQ(log.systemLines(), std::vector<std::string>{"No whitelisted domains exists, returning default domains"});
    // An empty list stored differs from nothing stored: the next read logs that domains exist.
    Preferences::setWhitelistedDomains({});
    log.clear();
    EXPECT_TRUE(Preferences::whitelistedDomains().empty());
    EXPECT_EQ(log.systemLines(), std::vector<std::string>{"Some whitelisted domains already exists"});
    // Order and repeats are kept as given, with no sorting or removal of duplicates.
    Preferences::setWhitelistedDomains({"b.org", "*.a.org", "b.org"});
    EXPECT_EQ(Preferences::whitelistedDomains(), (std::vector<std::string>{"b.org", "*.a.org", "b.org"}));
    EXPECT_EQ(*Preferences::sharedUserDefaults().string("WhitelistedDomainsKey"), R"(["b.org","*.a.org","b.org"])");
}

TEST_F(PreferencesTest, AStoredWhitelistThatIsNotAListOfTextsReadsAsEmpty) {
    // A text that is not JSON, an array with a non-text, and an object.
    for (const char* bad : {"nope", R"(["a",1])", R"({"a":1})"}) {
        Preferences::sharedUserDefaults().set(bad, "WhitelistedDomainsKey");
        EXPECT_TRUE(Preferences::whitelistedDomains().empty()) << bad;
    }
}

TEST_F(PreferencesTest, ManyThreadsWritingAndReadingLoseNothingAndTearNothing) {
    constexpr int kThreads = 8, kRounds = 60;
    std::vector<std::thread> threads;
    std::atomic<bool> torn{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &torn] {
            for (int i = 0; i < kRounds; ++i) {
                std::string tag = std::to_string(t) + ":" + std::to_string(i);
                // Each writer puts its own tag in the path and twice in the blocked categories. A
                // read mixing two writes would show categories that differ from its path.
                Preferences::setState(EventOnStateChange(tag, {tag, tag}, i % 2 == 0, true));
                EventOnStateChange read = Preferences::state();
                // Whatever writer's state this is, its fields belong together.
                if (read.payload.blockedCategories != std::vector<std::string>{read.payload.secureDataStorePath,
                                                                               read.payload.secureDataStorePath})
                    torn = true;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(torn);
    // The defaults file holds what readers see now.
    platform::defaults::UserDefaults reopened(Preferences::sharedUserDefaults().domain(),
                                             std::filesystem::path(Preferences::sharedUserDefaults().filePath()).parent_path());
    // A second UserDefaults over the same domain and folder reads the file anew, so this compares
    // what is on disk with what the shared store returns.
    EXPECT_EQ(reopened.string("StateKey"), Preferences::sharedUserDefaults().string("StateKey"));
}

// Runs this test binary again with only `filter` selected, under the same system root; returns its status.
int runSelf(const std::string& filter) {
    // On Linux /proc/self/exe links to this binary.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string arg = "--gtest_filter=" + filter;
    // The read-back test is named DISABLED_, so the child needs this flag to run it.
    const char* argv[] = {self.c_str(), arg.c_str(), "--gtest_also_run_disabled_tests", nullptr};
    // Appended after the inherited entries.
    std::string root = "VX_TEST_SYSTEM_ROOT=" + platform::testing::testSystemRoot();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(root.data());
    env.push_back(nullptr);
    pid_t pid;
    // Returns -1 when the spawn fails or the child did not exit normally. Otherwise it returns the
    // exit status, which gtest makes 0 only when every selected test passed.
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), env.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PreferencesRestart, StateAndWhitelistSurviveARestartOfTheProcess) {
    Preferences::setState(EventOnStateChange("/x/SecureDataStore", {"news"}, true, true));
    Preferences::setWhitelistedDomains({"*.example.org"});
    EXPECT_EQ(runSelf("PreferencesRestart.DISABLED_ReadBackInANewProcess"), 0);
}

// Disabled so it runs only in the child that runSelf starts, after the parent has written both
// values.
TEST(PreferencesRestart, DISABLED_ReadBackInANewProcess) {
    EXPECT_EQ(Preferences::state(), EventOnStateChange("/x/SecureDataStore", {"news"}, true, true));
    EXPECT_EQ(Preferences::whitelistedDomains(), std::vector<std::string>{"*.example.org"});
}

}  // namespace
}  // namespace selvane
