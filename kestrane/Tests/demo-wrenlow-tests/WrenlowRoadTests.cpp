// The launcher end to end in a system root of each case's own, with the real Selvane activated through the
// system's side: every road of its termination table, the approval window, the uninstall prerequisites and
// the user interface launch.
#include <gtest/gtest.h>

#include "kestrane/Tests/demo-wrenlow-tests/WrenlowFixture.h"
#include "platform/netext/FilterPreferences.h"
#include "platform/testing/WaitUntil.h"

namespace demo_wrenlow::testing {
namespace {

using WrenlowRoad = WrenlowFixture;
using platform::json::Value;

// Logged when the launcher submits activation. The cases count it to see whether, and how often,
// activation was reached.
const std::string kActivation = std::string("Submitting activation request for extensionIdentifier: ") + kExtensionId;

// The filter configuration file as the launcher left it.
Value filterConfiguration(const std::string& root) {
    // If the file cannot be parsed, an empty Value comes back, so the comparison fails rather than
    // dereferencing nothing.
    auto value = platform::json::parse(
        platform::testing::readFile(root + "/Library/Preferences/vx.networkextension.filter.json"));
    return value ? *value : Value();
}

TEST_F(WrenlowRoad, WithoutPrerequisitesItActivatesConfiguresConnectsAndOpensTheUserInterface) {
    // UIPath resolves against the bundle: from <root>/Applications/Wrenlow.app, "../UI.app" leads
    // to <root>/Applications/UI.app, which is made next.
    installLauncher({{"PMIWrenlow", settings("../UI.app")}});
    addUserInterface(root_ / "Applications/UI.app");
    // Approving in advance means activation needs no user click and no window appears.
    approve();
    Launched& wrenlow = start();
    EXPECT_EQ(wrenlow.waitForExit(), 0);
    // inOrder checks only that these lines follow each other; other lines may come in between.
    EXPECT_TRUE(inOrder({"Start Launcher", "Establishing prerequisites",
                         "PMIWrenlowSettings: {\n    UIPath = \"../UI.app\";\n}", "No Prerequisites!", kActivation,
                         "Selvane Activated!", "Network Extension Configuration Applied!",
                         "UIPath is ../UI.app/ -- file://" + launcher() + "/", "Launched UI",
                         "Terminating: Launched UI!"}));
    EXPECT_EQ(wrenlow.texts().back(), "Terminating: Launched UI!");
    EXPECT_EQ(wrenlow.countStarting("appkit: window"), 0);
    EXPECT_EQ(wrenlow.count("Launched UI"), 1);
    // Enabled, sockets on, packets off, with its description.
    EXPECT_EQ(filterConfiguration(root_.path()), (Value{{"enabled", "true"},
                                                        {"filterSockets", "true"},
                                                        {"filterPackets", "false"},
                                                        {"localizedDescription", "Content Filtering Extension"}}));
    // The extension still runs from its installed copy after the launcher ended. TearDown kills
    // it.
    EXPECT_TRUE(extensionRuns());
}

// Without approve(), activation waits for the user, and the launcher shows window 1 and keeps
// running.
TEST_F(WrenlowRoad, AnApprovalWindowAsksForTheUsersClickAndTheRoadGoesOnOnceSysextApproveGivesIt) {
    installLauncher({{"PMIWrenlow", settings("../UI.app")}});
    addUserInterface(root_ / "Applications/UI.app");
    Launched& wrenlow = start();
    ASSERT_TRUE(wrenlow.waitForLineStarting("appkit: window 1 shown: "));
    EXPECT_TRUE(inOrder({kActivation, "Selvane request requires user approval: <OSSystemExtensionRequest: activation of " +
                                          std::string(kExtensionId) + ">",
                         "Extension requires user approval!"}));
    EXPECT_EQ(contents(*window(1)),
              (std::vector<std::string>{"<icon.icns>", "Wrenlow", "Permissions are required!",
                                        "[Open Security Preferences]"}));
    EXPECT_EQ(wrenlow.count("Selvane Activated!"), 0);

    // Return presses the highlighted button: the system's place for the approval opens, which without a
    // display says on the terminal what waits and how to approve it.
    ASSERT_TRUE(wrenlow.write("return\n"));
    ASSERT_TRUE(wrenlow.waitForLine("appkit: Return pressed for \"Open Security Preferences\" in window 1"));
    ASSERT_TRUE(wrenlow.waitForLine("System extension \"Selvane\" (" + std::string(kExtensionId) +
                                    ") of the application \"Wrenlow\" waits for your approval; approve it with: "
                                    "sysext-approve " + kExtensionId));
    // No xdg-open was recorded. The approval hint went to the terminal instead of opening
    // anything.
    EXPECT_FALSE(fs::exists(recordedOpenings()));

    // The approval tool runs with the same environment, so it acts on this case's system root.
    EXPECT_EQ(runToEnd(VX_SYSEXT_APPROVE, {kExtensionId}, environment()), 0);
    EXPECT_EQ(wrenlow.waitForExit(), 0);
    EXPECT_TRUE(inOrder({"Extension requires user approval!", "Selvane Activated!",
                         "Network Extension Configuration Applied!", "Terminating: Launched UI!"}));
    // The approval window stayed as it was, its button with it.
    EXPECT_FALSE(window(1, "changed"));
    // Nothing waits any more.
    EXPECT_TRUE(record().awaitingApproval().empty());
}

// The launcher quits as a desktop application does, with status 0, whatever step it is at: also on the
// road of an error with code 1, where no window is left to click.
struct QuitCase {
    std::string name;
    // codeOneError picks the road that stops on a code 1 activation error.
    bool codeOneError;  // else: at the approval window
    // quit returns the launcher's exit status. stop() gives 128 plus the signal when the signal
    // itself ended the process.
    std::function<int(Launched&)> quit;
    // how is the text the launcher logs in "appkit: quitting (...)".
    std::string how;
};

// Gives gtest the case name when it prints a parameter, instead of raw bytes.
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class WrenlowQuits : public WrenlowFixture, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(WrenlowQuits, WithStatusZero) {
    const QuitCase& c = GetParam();
    installLauncher({{"PMIWrenlow", settings("../UI.app")}});
    if (c.codeOneError) {
        approve();
        // A regular file where extensions are installed makes activation fail with code 1, which
        // leaves the launcher running with no window.
        platform::testing::writeFile(root_ / "Library/SystemExtensions", "in the way");
    }
    Launched& wrenlow = start();
    ASSERT_TRUE(c.codeOneError ? wrenlow.waitForLineStarting("Not Terminating: Localized description: ")
                               : wrenlow.waitForLineStarting("appkit: window 1 shown: "));
    // Status 0, not 128 plus the signal: the launcher handles the signal and exits on its own.
    EXPECT_EQ(c.quit(wrenlow), 0);
    EXPECT_TRUE(wrenlow.waitForLine("appkit: quitting (" + c.how + ")"));
    EXPECT_EQ(wrenlow.count("appkit: quitting (" + c.how + ")"), 1);
    // Quitting does not take the termination road, so no "Terminating: " line is logged.
    EXPECT_EQ(wrenlow.countStarting("Terminating: "), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WrenlowQuits,
    ::testing::Values(
        QuitCase{"SigtermAfterAnErrorWithCodeOne", true, [](Launched& w) { return w.stop(SIGTERM); }, "SIGTERM"},
        QuitCase{"SigintAfterAnErrorWithCodeOne", true, [](Launched& w) { return w.stop(SIGINT); }, "SIGINT"},
        QuitCase{"SigtermAtTheApprovalWindow", false, [](Launched& w) { return w.stop(SIGTERM); }, "SIGTERM"},
        QuitCase{"QuitAtTheApprovalWindow", false,
                 [](Launched& w) {
                     EXPECT_TRUE(w.write("quit\n"));
                     // A timeout becomes -1, which fails the comparison with 0.
                     return w.waitForExit().value_or(-1);
                 },
                 "quit on the standard input, as Ctrl+Q"}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return info.param.name; });

// The UI gets the launcher's desktop session variables and the VX_ settings, but not variables
// that are only meant for the launcher.
TEST_F(WrenlowRoad, TheUserInterfaceGetsTheDesktopSessionAndTheInstallationSettingsAlone) {
    installLauncher({{"PMIWrenlow", settings("../UI.app")}});
    const std::string seen = root_ / "ui-environment";
    // env goes to a .part file and is then renamed, so the file appears only once it is complete.
    addApplication(root_ / "Applications/UI.app", "vx.test.ui",
                   "env > '" + seen + ".part' && mv '" + seen + ".part' '" + seen + "'\n");
    approve();
    Launched& wrenlow = start({"LAUNCHER_ONLY=not for the user interface", "HOME=/home/someone", "LANG=C.UTF-8",
                               "XDG_SESSION_TYPE=x11", "DISPLAY=:73", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nowhere"});
    EXPECT_EQ(wrenlow.waitForExit(), 0);
    // The UI may still run after the launcher ended, so the test waits for its file.
    ASSERT_TRUE(platform::testing::waitUntil([&] { return fs::exists(seen); }));
    // The leading line break lets every entry, the first included, match as "\n" + entry + "\n".
    // For example, "HOME=/home/someone\n..." becomes "\nHOME=/home/someone\n...".
    const std::string environment = "\n" + platform::testing::readFile(seen);
    const std::vector<std::string> expected{"HOME=/home/someone", "LANG=C.UTF-8", "XDG_SESSION_TYPE=x11",
                                            "DISPLAY=:73", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nowhere",
                                            "VX_SYSTEM_ROOT=" + root_.path(), "VX_APPKIT_HEADLESS=1"};
    for (const std::string& entry : expected)
        EXPECT_NE(environment.find("\n" + entry + "\n"), std::string::npos) << entry;
    // Some PATH is passed on, whatever its value.
    EXPECT_NE(environment.find("\nPATH="), std::string::npos);
    EXPECT_EQ(environment.find("LAUNCHER_ONLY"), std::string::npos) << environment;
}

TEST_F(WrenlowRoad, TwoInstalledUninstallersAreRemovedOneAfterTheOtherAfterTheirClicks) {
    installLauncher({{"PMIWrenlow", settings("../UI.app", {{"First", "vx.test.uninstall-one", "Remove One",
                                                             "Please remove One first."},
                                                            {"Second", "vx.test.uninstall-two", "Remove Two",
                                                             "Please remove Two as well."}})}});
    // Each uninstaller script deletes its own bundle when it runs. The second one sits in a
    // subfolder, Utilities.
    addUninstaller("Uninstall One", "vx.test.uninstall-one");
    addUninstaller("Utilities/Uninstall Two", "vx.test.uninstall-two");
    addUserInterface(root_ / "Applications/UI.app");
    approve();
    Launched& wrenlow = start();
    ASSERT_TRUE(wrenlow.waitForLineStarting("appkit: window 1 shown: "));
    EXPECT_EQ(contents(*window(1)), (std::vector<std::string>{"<icon.icns>", "Wrenlow", "Please remove One first.",
                                                              "[Remove One]"}));
    EXPECT_TRUE(inOrder({"Checking Uninstall Prerequisite: First",
                         "Checking if uninstall application exists: vx.test.uninstall-one",
                         "Uninstall application vx.test.uninstall-one exists, prerequisite First NOT met!"}));
    // The check stops at the first unmet entry, so Second is not looked at yet.
    EXPECT_EQ(wrenlow.count("Checking Uninstall Prerequisite: Second"), 0);
    EXPECT_EQ(wrenlow.count(kActivation), 0);

    // Clicking window 1's button starts the First uninstaller. Once it is gone, the whole check
    // runs again from the start.
    ASSERT_TRUE(wrenlow.write("click 1\n"));
    ASSERT_TRUE(wrenlow.waitForLineStarting("appkit: window 2 shown: "));
    EXPECT_EQ(contents(*window(2)), (std::vector<std::string>{"<icon.icns>", "Wrenlow", "Please remove Two as well.",
                                                              "[Remove Two]"}));
    // The first window keeps its texts; its button went to the second.
    EXPECT_EQ(contents(*window(1, "changed")),
              (std::vector<std::string>{"<icon.icns>", "Wrenlow", "Please remove One first."}));
    EXPECT_TRUE(inOrder({"Uninstall application vx.test.uninstall-one does not exist, prerequisite First met!",
                         "Establishing prerequisites", "Checking Uninstall Prerequisite: First",
                         "Uninstall application vx.test.uninstall-one does not exist, prerequisite First met!",
                         "Checking Uninstall Prerequisite: Second",
                         "Uninstall application vx.test.uninstall-two exists, prerequisite Second NOT met!"}));
    EXPECT_EQ(wrenlow.count(kActivation), 0);

    ASSERT_TRUE(wrenlow.write("click 2\n"));
    EXPECT_EQ(wrenlow.waitForExit(), 0);
    EXPECT_TRUE(inOrder({"Uninstall application vx.test.uninstall-two does not exist, prerequisite Second met!",
                         "Establishing prerequisites", kActivation, "Selvane Activated!", "Terminating: Launched UI!"}));
    // Activation is reached exactly once, after both uninstallers are gone.
    EXPECT_EQ(wrenlow.count(kActivation), 1);
}

TEST_F(WrenlowRoad, AnActivationErrorWithCodeOneIsOnlyLoggedAndTheLauncherKeepsRunning) {
    installLauncher({{"PMIWrenlow", settings("../UI.app")}});
    approve();
    // A regular file where extensions are installed: the system cannot install it (unknown error, code 1).
    platform::testing::writeFile(root_ / "Library/SystemExtensions", "in the way");
    Launched& wrenlow = start();
    ASSERT_TRUE(wrenlow.waitForLineStarting("Not Terminating: Localized description: "));
    EXPECT_TRUE(wrenlow.running());
    EXPECT_EQ(wrenlow.countStarting("Selvane Activation Error: Error Domain=OSSystemExtensionErrorDomain Code=1 "), 1);
    EXPECT_EQ(wrenlow.countStarting("Not Terminating: Failed to install extension: Error Domain=OSSystemExtensionErrorDomain Code=1 "), 1);
    EXPECT_EQ(wrenlow.countStarting("appkit: window"), 0);
    EXPECT_EQ(wrenlow.countStarting("Terminating: "), 0);
}

// Errors whose code is not 1 stop at the error window; "Exit" ends the launcher with status 0.
struct ErrorCase {
    std::string name;
    // Extra Info.plist changes for the case; the UI settings are appended to them.
    std::vector<std::pair<std::string, std::optional<PropertyList>>> changes;
    // Marks the extension record so activation reports that it completes after a restart.
    bool afterRestart;
    // The start of the error text, as it appears in both the error line and the termination line.
    std::string textStart;
    // The start of the localized description shown in the window. The full text may go on, for
    // example with a path.
    std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class WrenlowErrorWindow : public WrenlowFixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(WrenlowErrorWindow, ShowsTheErrorsDescriptionAndExitEndsWithStatusZero) {
    const ErrorCase& c = GetParam();
    auto changes = c.changes;
    changes.emplace_back("PMIWrenlow", settings("../UI.app"));
    installLauncher(changes);
    approve();
    if (c.afterRestart) {
        // Activation then ends with a result that only completes after a restart, which the
        // launcher treats as an error.
        ASSERT_TRUE(record().setCompletesAfterRestart(kExtensionId, true));
    }
    Launched& wrenlow = start();
    ASSERT_TRUE(wrenlow.waitForLineStarting("appkit: window 1 shown: "));
    EXPECT_EQ(wrenlow.countStarting("Selvane Activation Error: " + c.textStart), 1);
    EXPECT_EQ(wrenlow.countStarting("Terminating: Failed to install extension: " + c.textStart), 1);
    EXPECT_EQ(wrenlow.countStarting("Terminating: Localized description: " + c.message), 1);
    auto shown = contents(*window(1));
    ASSERT_EQ(shown.size(), 4u);
    // The message is compared only by its start, since the full text may carry more after it.
    EXPECT_EQ(shown[2].rfind(c.message, 0), 0u) << shown[2];
    EXPECT_EQ(shown[3], "[Exit]");
    EXPECT_TRUE(wrenlow.running());
    ASSERT_TRUE(wrenlow.write("click 1\n"));
    EXPECT_EQ(wrenlow.waitForExit(), 0);
    // The Exit button ends the launcher without opening the UI.
    EXPECT_EQ(wrenlow.count("Launched UI"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, WrenlowErrorWindow,
    ::testing::Values(
        ErrorCase{"UnknownExtension", {{"PMIExtensionAppId", PropertyList("com.orvessa.nothing")}}, false,
                  "Error Domain=OSSystemExtensionErrorDomain Code=4 ",
                  "Extension not found in App bundle: no extension com.orvessa.nothing in "},
        ErrorCase{"CompletesAfterARestart", {}, true, "UnexpectedResult(willCompleteAfterReboot)",
                  "The operation couldn\u2019t be completed. (selvane_manager.UnexpectedSelvaneRequestResultError error 0.)"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

TEST_F(WrenlowRoad, AnUnreachableExtensionEndsWithStatusOne) {
    // The Mach service name has nobody answering it, so the connection after configuration fails.
    installLauncher({{"PMIWrenlow", settings("../UI.app")},
                     {"PMIExtensionMachServiceName", PropertyList("com.orvessa.nobody.xpc")}});
    addUserInterface(root_ / "Applications/UI.app");
    approve();
    Launched& wrenlow = start();
    EXPECT_EQ(wrenlow.waitForExit(), 1);
    EXPECT_TRUE(inOrder({"Selvane Activated!", "Network Extension Configuration Applied!",
                         "Xpc initialization error: Extension not available"}));
    // The connection's own error may come as well (it reports to the install result handler); either way
    // the launcher ends with status 1 and opens nothing.
    EXPECT_EQ(wrenlow.count("Terminating: Launched UI!"), 0);
    EXPECT_EQ(wrenlow.count("Launched UI"), 0);
}

TEST_F(WrenlowRoad, AUserInterfaceThatCannotBeOpenedEndsWithStatusOne) {
    installLauncher({{"PMIWrenlow", settings("../Missing.app")}});
    approve();
    Launched& wrenlow = start();
    EXPECT_EQ(wrenlow.waitForExit(), 1);
    // The logged URL is the relative path, then " -- ", then the bundle's own folder as the base.
    const std::string url = "../Missing.app -- file://" + launcher() + "/";
    EXPECT_TRUE(inOrder({"UIPath is " + url}));
    // The error is matched by its domain and code only; the rest of its text is not compared.
    EXPECT_EQ(wrenlow.countStarting("Unexpected Error opening " + url + ": Error Domain=NSCocoaErrorDomain Code=4 "), 1);
    EXPECT_EQ(wrenlow.countStarting("Terminating: Failed to launch user interface: Error Domain=NSCocoaErrorDomain Code=4 "), 1);
    EXPECT_EQ(wrenlow.texts().back().rfind("Terminating: Failed to launch user interface: ", 0), 0u);
}

// The decoy sits at the same relative path under the working directory. It must stay unopened,
// since the path resolves against the bundle.
TEST_F(WrenlowRoad, ARelativeUIPathResolvesAgainstTheBundleWhateverTheWorkingDirectory) {
    installLauncher({{"PMIWrenlow", settings("Contents/Helpers/UI.app")}});
    addUserInterface(launcher() + "/Contents/Helpers/UI.app");
    // Where the same path would lead from the working directory: an application that must not open.
    fs::create_directories(root_ / "elsewhere");
    addApplication(root_ / "elsewhere/Contents/Helpers/UI.app", "vx.test.decoy",
                   "echo wrong >> '" + root_ / "decoy-opened" + "'\n");
    approve();
    // The launcher starts with the decoy's parent folder as its working directory.
    Launched& wrenlow = start({}, root_ / "elsewhere");
    EXPECT_EQ(wrenlow.waitForExit(), 0);
    EXPECT_TRUE(inOrder({"UIPath is Contents/Helpers/UI.app/ -- file://" + launcher() + "/", "Launched UI"}));
    EXPECT_FALSE(fs::exists(root_ / "decoy-opened"));
}

}  // namespace
}  // namespace demo_wrenlow::testing
