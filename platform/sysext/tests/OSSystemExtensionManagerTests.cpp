/*
 * Drives OSSystemExtensionManager end to end against the fixture's application and system root.
 * Each case adds extension bundles, submits requests and compares several things with the
 * manager's documented steps: the delegate's trace of calls, the record's entries, the running
 * processes and the mach service. The test extension listens on identifier + ".xpc" and logs that
 * it does, so activation can be checked down to its last step. Approvals come from sysext-approve
 * run as a separate process.
 */
#include "platform/sysext/OSSystemExtensionManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/sysext/tests/SysextTesting.h"
#include "platform/task/ChildProcess.h"
#include "platform/xpc/MachServiceProbe.h"

namespace platform::sysext::testing {
namespace {

// The test binary runs under a fresh system root of its own, shared by its cases when run as one process:
// each case uses identifiers of its own.

using ManagerTest = ExtensionFixture;

TEST_F(ManagerTest, AnExtensionThatCannotBeFoundFailsWithACodeOtherThanOne) {
    // This bundle's Info.plist claims vx.test.claims-another, so its folder name and its bundle
    // identifier disagree.
    addExtension("vx.test.other", "1.0", "vx.test.claims-another");
    addExtension("vx.test.noexec");
    // Removing the executable leaves a bundle that is found but fails validation.
    std::filesystem::remove(application() + "/Contents/Library/SystemExtensions/vx.test.noexec.systemextension/"
                                            "Contents/MacOS/extension");
    const struct {
        std::string identifier;
        std::int64_t code;
    } cases[] = {
        {"vx.test.absent", kExtensionNotFound},
        {"vx.test.other", kExtensionNotFound},  // its Info.plist names another identifier
        {"../../escape", kExtensionNotFound},
        {"", kExtensionNotFound},
        {"vx.test.noexec", kValidationFailed},
    };
    // Each case ends in a single failure call, with no approval or replacement call before it,
    // because lookup and validation come before the record is read.
    for (const auto& c : cases) {
        auto delegate = run(c.identifier);
        EXPECT_EQ(delegate->trace.all(), std::vector<std::string>{"failed " + std::to_string(c.code)}) << c.identifier;
        EXPECT_EQ(delegate->lastError.domain, kErrorDomain);
        // Code 1 reports a failed installation, so a missing extension must not be reported with
        // it.
        EXPECT_NE(delegate->lastError.code, 1);
        EXPECT_FALSE(record_.installed(c.identifier)) << c.identifier;
    }
}

TEST_F(ManagerTest, AnActivationWaitsForTheApprovalThatSysextApproveGivesThenRunsTheExtension) {
    const std::string id = "vx.test.approval";
    addExtension(id);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = OSSystemExtensionRequest::activationRequest(id, kDelegateQueue);
    request->setDelegate(delegate);
    manager_.submitRequest(request);
    // submitRequest returns at once. The test waits on the trace for the approval notice, which is
    // posted before polling starts.
    ASSERT_TRUE(delegate->trace.waitFor("needs approval"));
    EXPECT_FALSE(record_.installed(id));
    // The approval window shows it: the extension (no name of its own) and the application (no
    // CFBundleName: its folder's name), waited on by this process.
    const auto waiting = record_.awaitingApproval();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].identifier, id);
    EXPECT_EQ(waiting[0].extensionName, id);
    EXPECT_EQ(waiting[0].applicationName, "Test");
    EXPECT_EQ(waiting[0].pid, ::getpid());

    // The approval comes from another process, and the manager's polling loop picks it up within
    // 100 ms.
    task::Result approved = task::run(VX_SYSEXT_APPROVE, {id}, task::Output::standardOutput, task::Lookup::asGiven);
    EXPECT_EQ(approved.status, 0) << approved.output;
    EXPECT_EQ(approved.output, "Approved " + id + "\n");
    ASSERT_TRUE(waitForEnd(*delegate));
    // There is no replacement question, because nothing was installed before.
    EXPECT_EQ(delegate->trace.all(), (std::vector<std::string>{"needs approval", "finished 0"}));
    EXPECT_TRUE(record_.awaitingApproval().empty());

    auto installed = record_.installed(id);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->bundlePath, record_.installedBundlePath(id));
    EXPECT_EQ(installed->bundleShortVersion, "1.0");
    EXPECT_TRUE(detail::runs(installed->pid, installed->bundlePath + "/Contents/MacOS/extension"));
    // Finished only once the extension serves its mach service.
    EXPECT_TRUE(xpc::machServiceIsListening(id + ".xpc"));
    EXPECT_NE(platform::testing::readFile(record_.logPath(id)).find("test extension: listening on " + id + ".xpc"),
              std::string::npos);
}

TEST_F(ManagerTest, AnInstalledExtensionIsAskedAboutWithBothVersionsAndKeptRunningWhenUnchanged) {
    const std::string id = "vx.test.again";
    addExtension(id);
    // Approved beforehand, so no approval notice appears in these traces.
    record_.approve(id);
    EXPECT_EQ(run(id)->trace.all(), std::vector<std::string>{"finished 0"});
    const pid_t first = record_.installed(id)->pid;

    // The same bundle again: the question shows 1.0 on both sides, and the pid stays because an
    // unchanged bundle with a running service is left alone.
    EXPECT_EQ(run(id)->trace.all(), (std::vector<std::string>{"replace 1.0 with 1.0", "finished 0"}));
    EXPECT_EQ(record_.installed(id)->pid, first);

    // Its service gone: the same bundle starts again.
    detail::stop(first, record_.installedBundlePath(id) + "/Contents/MacOS/extension");
    // With its process stopped, the unchanged bundle is started again without being copied, which
    // gives a new pid.
    EXPECT_EQ(run(id)->trace.all(), (std::vector<std::string>{"replace 1.0 with 1.0", "finished 0"}));
    EXPECT_NE(record_.installed(id)->pid, first);
    EXPECT_TRUE(detail::runs(record_.installed(id)->pid, record_.installedBundlePath(id) + "/Contents/MacOS/extension"));
}

TEST_F(ManagerTest, ANewerVersionReplacesTheRunningOne) {
    const std::string id = "vx.test.newer";
    addExtension(id, "1.0");
    record_.approve(id);
    run(id);
    const pid_t first = record_.installed(id)->pid;
    // Rewrites the bundle inside the application with version 2.0.
    addExtension(id, "2.0");
    EXPECT_EQ(run(id)->trace.all(), (std::vector<std::string>{"replace 1.0 with 2.0", "finished 0"}));
    auto installed = record_.installed(id);
    EXPECT_EQ(installed->bundleShortVersion, "2.0");
    EXPECT_NE(installed->pid, first);
    // The old pid must either be gone or now run something other than the extension.
    EXPECT_NE(::kill(first, 0) == 0 && detail::runs(first, installed->bundlePath + "/Contents/MacOS/extension"), true);
    EXPECT_NE(platform::testing::readFile(installed->bundlePath + "/Contents/Info.plist").find("2.0"), std::string::npos);
}

TEST_F(ManagerTest, ACanceledReplacementFailsAndLeavesTheInstalledExtensionAlone) {
    const std::string id = "vx.test.cancel";
    addExtension(id, "1.0");
    record_.approve(id);
    run(id);
    const auto before = record_.installed(id);
    addExtension(id, "2.0");
    // The third argument answers the replacement question with cancel.
    auto delegate = run(id, true, ReplacementAction::cancel);
    EXPECT_EQ(delegate->trace.all(),
              (std::vector<std::string>{"replace 1.0 with 2.0", "failed " + std::to_string(kRequestCanceled)}));
    // The entry and the process stay the same, because the cancel is handled before approval and
    // installation.
    EXPECT_EQ(record_.installed(id), before);
    EXPECT_TRUE(detail::runs(before->pid, before->bundlePath + "/Contents/MacOS/extension"));
}

TEST_F(ManagerTest, ARequestThatCompletesAfterARestartSaysSoAndInstallsNothing) {
    const std::string id = "vx.test.restart";
    addExtension(id);
    record_.approve(id);
    ASSERT_TRUE(record_.setCompletesAfterRestart(id, true));
    EXPECT_EQ(run(id)->trace.all(), std::vector<std::string>{"finished 1"});
    EXPECT_FALSE(record_.installed(id));
    EXPECT_FALSE(std::filesystem::exists(record_.installedBundlePath(id)));
    ASSERT_TRUE(record_.setCompletesAfterRestart(id, false));
    // Clearing the flag lets the same request install normally.
    EXPECT_EQ(run(id)->trace.all(), std::vector<std::string>{"finished 0"});
}

TEST_F(ManagerTest, AnExtensionThatCannotBeInstalledFailsWithCodeOne) {
    const std::string id = "vx.test.blocked";
    addExtension(id);
    record_.approve(id);
    // A regular file where the extensions' folder must be.
    const std::string folder = std::filesystem::path(record_.installedBundlePath(id)).parent_path();
    std::filesystem::remove_all(folder);
    // A regular file at the folder's path makes installBundle fail, which gives code 1 and no
    // record entry.
    platform::testing::writeFile(folder, "in the way");
    auto delegate = run(id);
    // Removed right after the run, so that later cases sharing the system root can install there.
    std::filesystem::remove(folder);
    EXPECT_EQ(delegate->trace.all(), std::vector<std::string>{"failed 1"});
    EXPECT_EQ(delegate->lastError.code, kUnknown);
    EXPECT_FALSE(record_.installed(id));
}

TEST_F(ManagerTest, ADeactivationStopsAndRemovesTheExtension) {
    const std::string id = "vx.test.deactivate";
    addExtension(id);
    record_.approve(id);
    run(id);
    const auto installed = record_.installed(id);
    ASSERT_TRUE(installed);
    EXPECT_EQ(run(id, false)->trace.all(), std::vector<std::string>{"finished 0"});
    EXPECT_FALSE(record_.installed(id));
    EXPECT_FALSE(std::filesystem::exists(installed->bundlePath));
    EXPECT_FALSE(detail::runs(installed->pid, installed->bundlePath + "/Contents/MacOS/extension"));
    EXPECT_FALSE(xpc::machServiceIsListening(id + ".xpc"));
    // A second deactivation finds nothing installed and fails with code 4.
    EXPECT_EQ(run(id, false)->trace.all(), std::vector<std::string>{"failed " + std::to_string(kExtensionNotFound)});
}

TEST_F(ManagerTest, ADeactivationRemovesNothingButTheInstalledCopyWhateverTheRecordSays) {
    const std::string id = "vx.test.elsewhere";
    const std::string keep = folder_ / "keep";
    platform::testing::writeFile(keep + "/file", "kept");
    // An entry whose path is outside this layer's installed path, with pid 0.
    ASSERT_TRUE(record_.setInstalled(id, InstalledExtension{keep, "1", "1.0", 0}));
    // The request fails as not installed, and keep/file survives.
    EXPECT_EQ(run(id, false)->trace.all(), std::vector<std::string>{"failed " + std::to_string(kExtensionNotFound)});
    EXPECT_TRUE(std::filesystem::exists(keep + "/file"));
    // Drops the entry so that it does not remain for later cases sharing the system root.
    record_.setInstalled(id, std::nullopt);
}

}  // namespace
}  // namespace platform::sysext::testing
