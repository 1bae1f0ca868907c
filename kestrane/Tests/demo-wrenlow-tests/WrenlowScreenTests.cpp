// The launcher's three kinds of window on a real (virtual) screen through the GTK back end: each is
// photographed into the build tree (artefacts/wrenlow-windows/<kind>.png) and its button is clicked with
// the mouse through xdotool, which must run the button's target. Skipped where Xvfb cannot start.
#include <gtest/gtest.h>

#include <regex>

#include "kestrane/Tests/demo-wrenlow-tests/WrenlowFixture.h"
#include "platform/testing/XvfbDisplay.h"

namespace demo_wrenlow::testing {
namespace {

struct OnScreen {
    int x = 0, y = 0, width = 0, height = 0;
};

class WrenlowOnScreen : public WrenlowFixture {
protected:
    void SetUp() override {
        auto started = platform::testing::XvfbDisplay::start();
        if (!started) GTEST_SKIP() << "no virtual display: " << started.error();
        display_ = std::move(*started);
        if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool to click with";
    }

    Launched& startOnScreen() {
        return start({"DISPLAY=" + display_->name(), "WAYLAND_DISPLAY=", "VX_APPKIT_HEADLESS=0"});
    }

    // Waits until window n has been drawn on the screen; where it is, in screen pixels.
    std::optional<OnScreen> waitOnScreen(int number) {
        const std::string prefix = "appkit: window " + std::to_string(number) + " on screen at ";
        if (!wrenlow_->waitForLineStarting(prefix)) return std::nullopt;
        for (const std::string& text : wrenlow_->texts()) {
            std::smatch m;
            static const std::regex shape(R"(appkit: window \d+ on screen at (-?\d+),(-?\d+) \((\d+)x(\d+)\))");
            if (text.rfind(prefix, 0) == 0 && std::regex_match(text, m, shape))
                return OnScreen{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
        }
        return std::nullopt;
    }

    // Photographs the window into the build tree and checks what a person would see at a few places.
    void photograph(const OnScreen& at, const std::string& kind) {
        // AppKit's (50, 300) from the bottom left of a 1024-pixel-high screen.
        EXPECT_EQ(at.x, 50);
        EXPECT_EQ(at.y, 1024 - 300 - 500);
        EXPECT_EQ(at.width, 500);
        EXPECT_EQ(at.height, 500);
        const std::string folder = std::string(VX_BINARY_DIR) + "/artefacts/wrenlow-windows";
        fs::create_directories(folder);
        std::string why;
        EXPECT_TRUE(display_->screenshot(at.x, at.y, at.width, at.height, folder + "/" + kind + ".png", &why)) << why;
        // The white box fills the window; the title is drawn in black near the top.
        EXPECT_EQ(display_->pixel(at.x + 5, at.y + 5), 0xffffff);
        EXPECT_EQ(display_->pixel(at.x + 495, at.y + 300), 0xffffff);
        bool titleInk = false;
        for (int x = at.x + 150; x < at.x + 350 && !titleInk; x += 2)
            for (int y = at.y + 22; y < at.y + 52 && !titleInk; y += 2) titleInk = display_->pixel(x, y) == 0x000000;
        EXPECT_TRUE(titleInk) << "no black title text in the window's top";
    }

    // Clicks the middle of the window's button, (100, 10, 300, 32) from its bottom left.
    void clickButton(const OnScreen& at) {
        const int x = at.x + 100 + 150;
        const int y = at.y + at.height - 10 - 16;
        EXPECT_EQ(runToEnd("/usr/bin/xdotool",
                           {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
                           {"DISPLAY=" + display_->name()}),
                  0);
    }

    std::unique_ptr<platform::testing::XvfbDisplay> display_;
};

TEST_F(WrenlowOnScreen, TheUninstallerWindowsButtonOpensTheUninstaller) {
    installLauncher({{"PMIWrenlow", settings("../UI.app", {{"Old", "vx.test.old-uninstaller", "Uninstall Old Product",
                                                             "The old product must be uninstalled before this one "
                                                             "can protect your computer."}})}});
    addUninstaller("Old Uninstaller", "vx.test.old-uninstaller");
    addUserInterface(root_ / "Applications/UI.app");
    approve();
    startOnScreen();
    auto at = waitOnScreen(1);
    ASSERT_TRUE(at);
    photograph(*at, "uninstaller");
    clickButton(*at);
    EXPECT_EQ(wrenlow_->waitForExit(), 0);
    EXPECT_TRUE(inOrder({"Uninstall application vx.test.old-uninstaller does not exist, prerequisite Old met!",
                         "Selvane Activated!", "Terminating: Launched UI!"}));
}

TEST_F(WrenlowOnScreen, TheApprovalWindowsButtonOpensTheSecuritySettings) {
    installLauncher({{"PMIWrenlow", settings("../UI.app")}});
    addUserInterface(root_ / "Applications/UI.app");
    startOnScreen();
    auto at = waitOnScreen(1);
    ASSERT_TRUE(at);
    photograph(*at, "approval");
    clickButton(*at);
    // The click opened the settings; the approval then lets the road go on.
    EXPECT_EQ(runToEnd(VX_SYSEXT_APPROVE, {kExtensionId}, environment()), 0);
    EXPECT_EQ(wrenlow_->waitForExit(), 0);
    EXPECT_EQ(platform::testing::readFile(recordedOpenings()), "x-apple.systempreferences:com.apple.preference.security\n");
}

TEST_F(WrenlowOnScreen, TheErrorWindowsExitButtonEndsTheLauncherWithStatusZero) {
    installLauncher({{"PMIWrenlow", settings("../UI.app")}, {"PMIExtensionAppId", PropertyList("com.orvessa.nothing")}});
    startOnScreen();
    auto at = waitOnScreen(1);
    ASSERT_TRUE(at);
    photograph(*at, "error");
    EXPECT_TRUE(wrenlow_->running());
    clickButton(*at);
    EXPECT_EQ(wrenlow_->waitForExit(), 0);
}

}  // namespace
}  // namespace demo_wrenlow::testing
