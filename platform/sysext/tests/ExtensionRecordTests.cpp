/*
 * Checks ExtensionRecord as state shared across record objects and processes. What one object
 * writes, another reads back. Identifiers that are not bundle identifiers are refused both by the
 * API and by the sysext-approve tool. Concurrent approvals from separate processes are all kept.
 * Pending approvals are listed only while the waiting process still runs its named executable.
 */
#include "platform/sysext/ExtensionRecord.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/task/ChildProcess.h"
#include "platform/testing/WaitUntil.h"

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
    // None of these is a reverse-domain name, so every record call refuses them and none of them
    // reads back as approved.
    for (const char* bad : {"", "..", "a/b", "../etc", "with space", "a..b"}) {
        EXPECT_FALSE(record.approve(bad)) << bad;
        EXPECT_FALSE(record.isApproved(bad)) << bad;
        EXPECT_FALSE(record.setInstalled(bad, InstalledExtension{"/x", "1", "1", 1})) << bad;
        EXPECT_FALSE(record.setCompletesAfterRestart(bad, true)) << bad;
    }
    // Arguments that look like paths or options are refused as identifiers: the tool exits with
    // status 1 and records no approval.
    for (const char* bad : {"../etc", "--help", "-x"}) {
        const task::Result r = task::run(VX_SYSEXT_APPROVE, {bad}, task::Output::standardOutput, task::Lookup::asGiven);
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_FALSE(record.isApproved(bad)) << bad;
    }
}

TEST(ExtensionRecord, ApprovalsGivenByManyProcessesAtOnceAreAllKept) {
    constexpr int kCount = 12;
    std::vector<std::thread> approvers;
    // Twelve separate sysext-approve processes write at once. All twelve approvals being readable
    // afterwards shows that no write overwrites another.
    for (int i = 0; i < kCount; ++i)
        approvers.emplace_back([i] {
            task::run(VX_SYSEXT_APPROVE, {"vx.record.many" + std::to_string(i)}, task::Output::discarded,
                      task::Lookup::asGiven);
        });
    for (auto& t : approvers) t.join();
    ExtensionRecord record;
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE(record.isApproved("vx.record.many" + std::to_string(i))) << i;
}

// sysext-approve --pending without a display: what it prints.
std::string pendingLines() {
    // VX_APPKIT_HEADLESS=1, set through env, makes --pending print its list instead of opening the
    // window.
    return task::run("/usr/bin/env", {"VX_APPKIT_HEADLESS=1", VX_SYSEXT_APPROVE, "--pending"},
                     task::Output::standardOutput, task::Lookup::asGiven)
        .output;
}

TEST(ExtensionRecord, ARequestWaitsForApprovalOnlyWhileItsProcessRunsAndUntilItIsApproved) {
    ExtensionRecord record;
    EXPECT_EQ(pendingLines(), "No system extension waits for your approval.\n");
    const std::optional<pid_t> waiting = task::startDetached("/bin/sleep", {"60"}, task::Output::discarded);
    ASSERT_TRUE(waiting);
    // The extension name carries an escape sequence so the printed line can be checked for control
    // characters.
    const PendingApproval pending{"vx.record.waits", "Filter\x1b[2J", "Launcher", *waiting, "/bin/sleep"};
    ASSERT_TRUE(record.setAwaitingApproval(pending.identifier, pending));
    // Another request of a process that runs another executable now, and one of a process that has ended.
    ASSERT_TRUE(record.setAwaitingApproval(
        "vx.record.other", PendingApproval{"vx.record.other", "Other", "Launcher", ::getpid(), "/bin/sleep"}));
    const std::optional<pid_t> ended = task::startDetached("/bin/true", {}, task::Output::discarded);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(record.setAwaitingApproval(
        "vx.record.ended", PendingApproval{"vx.record.ended", "Ended", "Launcher", *ended, "/bin/true"}));
    // Waits until the /bin/true process is gone, so its entry counts as ended.
    ASSERT_TRUE(platform::testing::waitUntil([&] { return ::kill(*ended, 0) != 0; }));

    // Only the /bin/sleep entry is listed: vx.record.other names /bin/sleep while this test
    // process runs another executable, and vx.record.ended's process has exited.
    EXPECT_EQ(ExtensionRecord().awaitingApproval(), std::vector<PendingApproval>{pending});
    // Control characters of a name never reach the terminal.
    EXPECT_EQ(pendingLines(), "System extension \"Filter?[2J\" (vx.record.waits) of the application \"Launcher\" "
                              "waits for your approval; approve it with: sysext-approve vx.record.waits\n");

    ASSERT_TRUE(record.approve("vx.record.waits"));
    // Approval alone removes the entry from the list, even before setAwaitingApproval clears it.
    EXPECT_TRUE(record.awaitingApproval().empty());
    ASSERT_TRUE(record.setAwaitingApproval("vx.record.waits", std::nullopt));
    ::kill(*waiting, SIGKILL);
    // An invalid identifier is refused for pending approvals too.
    EXPECT_FALSE(record.setAwaitingApproval("../etc", pending));
}

}  // namespace
}  // namespace platform::sysext
