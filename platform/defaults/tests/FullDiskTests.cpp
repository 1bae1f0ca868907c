// The defaults on a disk that is full: a small tmpfs in the test's own mount namespace (as root).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"
#include "platform/testing/Flag.h"
#include "platform/testing/MountNamespace.h"

namespace platform::defaults {
namespace {

using platform::testing::readFile;
using platform::testing::SmallFileSystem;

// The value is stored and its observers told at once, as a service tells its clients; the file keeps the
// old value while the disk is full, and gets the new one once there is room, without another write.
TEST(DefaultsOnAFullDisk, AreWrittenOnceThereIsRoomWithoutAnotherWrite) {
    if (const auto& why = platform::testing::mountNamespaceUnavailable()) GTEST_SKIP() << *why;
    SmallFileSystem disk(64 * 1024);
    const std::string settings = disk / "Preferences";
    const std::string path = settings + "/test.domain.json";
    UserDefaults defaults("test.domain", settings);
    defaults.set("before", "StateKey");
    ASSERT_NE(readFile(path).find("before"), std::string::npos);

    disk.fill();
    log::Capture capture;
    platform::testing::Flag told;
    auto observation = defaults.observe("StateKey", {.newValue = true}, [&](const KeyValueChange& change) {
        if (change.newValue == "after") told.set();
    });
    defaults.set("after", "StateKey");
    EXPECT_TRUE(told.waitFor(std::chrono::seconds(0)));
    EXPECT_EQ(defaults.string("StateKey"), "after");
    EXPECT_NE(readFile(path).find("before"), std::string::npos) << "the old file stays whole";
    auto lines = capture.systemLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Could not write the settings file " + path + ": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
    EXPECT_FALSE(defaults.synchronize());

    disk.makeRoom();
    ASSERT_TRUE(capture.waitFor(
        [&](const log::Line& line) {
            return line.text.rfind("The settings file " + path + " holds the values of test.domain again, after ", 0) ==
                   0;
        },
        std::chrono::seconds(20)));
    EXPECT_NE(readFile(path).find("after"), std::string::npos);
    EXPECT_EQ(UserDefaults("test.domain", settings).string("StateKey"), "after");
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(settings)) left.insert(entry.path().filename());
    EXPECT_EQ(left, std::set<std::string>{"test.domain.json"}) << "no temporary file is left behind";
}

}  // namespace
}  // namespace platform::defaults
