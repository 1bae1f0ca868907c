/*
 * Tests that NEFilterManager saves its enabled flag, description and provider configuration to the
 * preferences file and loads them back, checked against the free functions loadFilterPreferences
 * and saveFilterPreferences. await wraps any call that takes a completion, blocks for its outcome
 * and records whether the completion ran inline. All tests share the one preferences file under
 * the binary's system root, so tests that depend on its contents write it first.
 */
#include "platform/netext/NEFilterManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <thread>
#include "platform/testing/HandOver.h"

namespace platform::netext {
namespace {

// The test binary runs under a fresh system root of its own.

// Waits for a completion and tells whether it ran inside the call that asked for it.
struct Outcome {
    std::optional<foundation::NSError> error;
    bool inline_ = false;
    std::thread::id thread;
};

Outcome await(const std::function<void(NEFilterManager::Completion)>& ask) {
    platform::testing::HandOver<Outcome> outcome;
    // Held by shared_ptr so that the flag lives as long as any copy of the completion does.
    auto calling = std::make_shared<std::atomic<bool>>(true);
    const std::thread::id caller = std::this_thread::get_id();
    ask([give = outcome.giver(), calling, caller](std::optional<foundation::NSError> error) {
        // Inline means the completion ran on the caller's thread while ask had not yet returned; a
        // later run, or a run on another thread, counts as not inline.
        give(Outcome{std::move(error), *calling && std::this_thread::get_id() == caller, std::this_thread::get_id()});
    });
    *calling = false;
    return outcome.valueWithin("the manager's completion");
}

TEST(NEFilterManager, SaveThenLoadInAnotherManagerGivesTheConfigurationBack) {
    NEFilterManager writer;
    writer.setProviderConfiguration(NEFilterProviderConfiguration{true, false});
    writer.setLocalizedDescription("Content Filtering Extension");
    writer.setEnabled(true);
    Outcome saved = await([&](auto done) { writer.saveToPreferences(done); });
    EXPECT_FALSE(saved.error);
    EXPECT_FALSE(saved.inline_);
    EXPECT_TRUE(saved.thread != std::this_thread::get_id());
    // Read with the free function, which shows what is on disk rather than the writer's own
    // fields.
    EXPECT_EQ(loadFilterPreferences(),
              (FilterPreferences{true, "Content Filtering Extension", NEFilterProviderConfiguration{true, false}}));

    // A fresh manager starts with none of the writer's state, so whatever it reports can only have
    // come from the file.
    NEFilterManager reader;
    Outcome loaded = await([&](auto done) { reader.loadFromPreferences(done); });
    EXPECT_FALSE(loaded.error);
    EXPECT_FALSE(loaded.inline_);
    EXPECT_TRUE(reader.isEnabled());
    EXPECT_EQ(reader.localizedDescription(), "Content Filtering Extension");
    EXPECT_EQ(reader.providerConfiguration(), (NEFilterProviderConfiguration{true, false}));
}

TEST(NEFilterManager, ALoadReplacesEveryFieldWithWhatIsSaved) {
    // Every saved field differs from what the manager is given below, including the missing
    // provider configuration, so each field has to be overwritten by the load.
    ASSERT_TRUE(saveFilterPreferences({false, "", std::nullopt}));
    NEFilterManager manager;
    manager.setEnabled(true);
    manager.setLocalizedDescription("left over");
    manager.setProviderConfiguration(NEFilterProviderConfiguration{true, true});
    EXPECT_FALSE(await([&](auto done) { manager.loadFromPreferences(done); }).error);
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(manager.localizedDescription(), "");
    EXPECT_EQ(manager.providerConfiguration(), std::nullopt);
}

TEST(NEFilterManager, AnEnabledManagerWithoutProviderConfigurationIsRefusedAndNothingIsSaved) {
    const FilterPreferences before{false, "before", NEFilterProviderConfiguration{false, true}};
    ASSERT_TRUE(saveFilterPreferences(before));
    NEFilterManager manager;
    manager.setEnabled(true);
    Outcome saved = await([&](auto done) { manager.saveToPreferences(done); });
    ASSERT_TRUE(saved.error);
    EXPECT_EQ(saved.error->domain, kNEFilterErrorDomain);
    EXPECT_EQ(saved.error->code, kFilterConfigurationInvalid);
    // The refused save leaves the file exactly as it was written before the test.
    EXPECT_EQ(loadFilterPreferences(), before);
}

TEST(NEFilterManager, ASaveThatCannotWriteReportsAnInternalError) {
    // A regular file where the preferences folder should be.
    const std::string folder = filterPreferencesPath().substr(0, filterPreferencesPath().rfind('/'));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
    // A regular file at the folder's path makes creating the folder, and therefore the write,
    // fail.
    std::ofstream(folder) << "in the way";
    NEFilterManager manager;
    manager.setProviderConfiguration(NEFilterProviderConfiguration{true, false});
    manager.setEnabled(true);
    Outcome saved = await([&](auto done) { manager.saveToPreferences(done); });
    // Removed before the assertions, since a failing ASSERT returns at once and would leave the
    // file in the way of later tests.
    std::filesystem::remove(folder);
    ASSERT_TRUE(saved.error);
    EXPECT_EQ(saved.error->code, kFilterConfigurationInternalError);
    EXPECT_FALSE(saved.error->description.empty());
}

}  // namespace
}  // namespace platform::netext
