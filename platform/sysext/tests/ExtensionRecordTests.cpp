#include "platform/sysext/ExtensionRecord.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/task/ChildProcess.h"

namespace platform::sysext {
namespace {

TEST(ExtensionRecord, ApprovalsAndInstalledExtensionsReadBackInAnotherRecordObject) {
    ExtensionRecord writer;
    EXPECT_FALSE(writer.isApproved("vx.record.one"));
    ASSERT_TRUE(writer.approve("vx.record.one"));
    const InstalledExtension entry{writer.installedBundlePath("vx.record.one"), "3", "1.2", 4242};
    ASSERT_TRUE(writer.setInstalled("vx.record.one", entry));

    ExtensionRecord reader;
    EXPECT_TRUE(reader.isApproved("vx.record.one"));
    EXPECT_FALSE(reader.isApproved("vx.record.two"));
    EXPECT_EQ(reader.installed("vx.record.one"), entry);
    ASSERT_TRUE(reader.setInstalled("vx.record.one", std::nullopt));
    EXPECT_FALSE(writer.installed("vx.record.one"));
    EXPECT_TRUE(writer.isApproved("vx.record.one"));  // removal keeps the approval
}

TEST(ExtensionRecord, IdentifiersThatAreNoBundleIdentifiersAreNeverRecorded) {
    ExtensionRecord record;
    for (const char* bad : {"", "..", "a/b", "../etc", "with space", "a..b"}) {
        EXPECT_FALSE(record.approve(bad)) << bad;
        EXPECT_FALSE(record.isApproved(bad)) << bad;
        EXPECT_FALSE(record.setInstalled(bad, InstalledExtension{"/x", "1", "1", 1})) << bad;
        EXPECT_FALSE(record.setCompletesAfterRestart(bad, true)) << bad;
    }
    const task::Result r = task::run(VX_SYSEXT_APPROVE, {"../etc"}, task::Output::standardOutput, task::Lookup::asGiven);
    EXPECT_EQ(r.status, 1);
}

TEST(ExtensionRecord, ApprovalsGivenByManyProcessesAtOnceAreAllKept) {
    constexpr int kCount = 12;
    std::vector<std::thread> approvers;
    for (int i = 0; i < kCount; ++i)
        approvers.emplace_back([i] {
            task::run(VX_SYSEXT_APPROVE, {"vx.record.many" + std::to_string(i)}, task::Output::discarded,
                      task::Lookup::asGiven);
        });
    for (auto& t : approvers) t.join();
    ExtensionRecord record;
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE(record.isApproved("vx.record.many" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace platform::sysext
