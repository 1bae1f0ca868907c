// Halvek's stored state on a disk that is full: a small tmpfs in the test's own mount namespace (as root)
// holds its settings.
#include <chrono>
#include <string>

#include "draskel/Tests/halvek-tests/HalvekTest.h"
#include "platform/testing/MountNamespace.h"

namespace halvek::testing {
namespace {

using platform::testing::readFile;
using platform::testing::SmallFileSystem;

class DaemonOnAFullDisk : public HalvekTest {};

// "startScanning" on a full disk: every client is told at once, the file cannot take it yet, and once there
// is room the daemon writes it by itself, so a restart keeps scanning on.
TEST_F(DaemonOnAFullDisk, AStoredStateLandsOnceThereIsRoomAndSurvivesARestart) {
    if (const auto& why = platform::testing::mountNamespaceUnavailable()) GTEST_SKIP() << *why;
    SmallFileSystem disk(256 * 1024);
    const std::vector<std::string> settings{"VX_SETTINGS_FOLDER=" + disk.path()};
    const std::string file = disk / (kLaunchLabel + ".json");
    auto daemon = start(settings);
    auto client = connectedClient();
    ASSERT_TRUE(client->execute(activateCommand()));
    ASSERT_NE(readFile(file).find(R"(\"isScanning\":false)"), std::string::npos) << readFile(file);

    disk.fill();
    ASSERT_TRUE(client->execute(startScanningCommand()));
    EXPECT_TRUE(client->exported->waitForEvent(stateEvent(true, true)));
    EXPECT_TRUE(daemon->waitForLineStarting("Could not write the settings file " + file + ": "));
    EXPECT_TRUE(daemon->waitForLine("The values of " + kLaunchLabel + " are kept in memory and written to " + file +
                                    " again until that succeeds"));
    EXPECT_NE(readFile(file).find(R"(\"isScanning\":false)"), std::string::npos) << "the old file stays whole";

    disk.makeRoom();
    EXPECT_TRUE(daemon->waitForLineStarting("The settings file " + file + " holds the values of " + kLaunchLabel +
                                            " again, after ",
                                            std::chrono::seconds(90)));
    EXPECT_NE(readFile(file).find(R"(\"isScanning\":true)"), std::string::npos) << readFile(file);

    daemon.reset();  // killed: nothing more is written
    auto restarted = start(settings);
    EXPECT_TRUE(restarted->waitForLineStarting("Some state already exists: "));
    auto texts = restarted->texts();
    long stored = -1;
    for (long i = 0; i < static_cast<long>(texts.size()) && stored < 0; ++i)
        if (texts[i].rfind("Some state already exists: ", 0) == 0) stored = i;
    ASSERT_GE(stored, 0);
    EXPECT_NE(texts[stored].find(R"("isScanning":true)"), std::string::npos) << texts[stored];
}

}  // namespace
}  // namespace halvek::testing
