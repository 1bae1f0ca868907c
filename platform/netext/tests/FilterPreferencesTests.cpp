/*
 * Checks that filter preferences saved to the file at filterPreferencesPath() load back equal as
 * whole values, that a missing or unparsable file loads as a default-constructed
 * FilterPreferences, and that filtersSockets() holds in just one of the four combinations tried:
 * both the first flag and the configuration's first flag set.
 */
#include "platform/netext/FilterPreferences.h"

#include <gtest/gtest.h>

#include <fstream>

namespace platform::netext {
namespace {

// The test binary runs under a fresh system root of its own.

TEST(FilterPreferences, NothingSavedIsNotEnabledAndHasNoConfiguration) {
    // The file is removed first so that anything saved by another test cannot leak in; the result
    // of remove is ignored, so an already missing file is fine.
    std::remove(filterPreferencesPath().c_str());
    FilterPreferences loaded = loadFilterPreferences();
    EXPECT_EQ(loaded, FilterPreferences{});
    EXPECT_FALSE(loaded.filtersSockets());
}

// Each save overwrites the one before it, so every load must return only the latest case. The
// cases include an empty name and a configuration that is absent altogether.
TEST(FilterPreferences, ASavedConfigurationReadsBackWhole) {
    const FilterPreferences cases[] = {
        {true, "Content Filtering Extension", NEFilterProviderConfiguration{true, false}},
        {true, "", NEFilterProviderConfiguration{false, true}},
        {false, "off", std::nullopt},
    };
    for (const auto& saved : cases) {
        ASSERT_TRUE(saveFilterPreferences(saved));
        EXPECT_EQ(loadFilterPreferences(), saved);
    }
}

TEST(FilterPreferences, OnlyAnEnabledSocketConfigurationFiltersSockets) {
    EXPECT_TRUE((FilterPreferences{true, "", NEFilterProviderConfiguration{true, false}}).filtersSockets());
    EXPECT_FALSE((FilterPreferences{false, "", NEFilterProviderConfiguration{true, false}}).filtersSockets());
    EXPECT_FALSE((FilterPreferences{true, "", NEFilterProviderConfiguration{false, true}}).filtersSockets());
    EXPECT_FALSE((FilterPreferences{true, "", std::nullopt}).filtersSockets());
}

TEST(FilterPreferences, ADamagedFileReadsAsNothingSaved) {
    ASSERT_TRUE(saveFilterPreferences({true, "x", NEFilterProviderConfiguration{true, false}}));
    // The earlier save proves a valid file existed; overwriting it with broken JSON must make the
    // load fall back to the default rather than to the earlier values.
    std::ofstream(filterPreferencesPath(), std::ios::trunc) << "{not json";
    EXPECT_EQ(loadFilterPreferences(), FilterPreferences{});
}

}  // namespace
}  // namespace platform::netext
