// The launcher's windows on a real (virtual) screen through the GTK back end: each kind is photographed
// into the build tree (artefacts/wrenlow-windows/<kind>.png) and its button is clicked with the mouse
// through xdotool, which must run the button's target; the approval road goes on through the approval
// window that the button opens (photographed as approval-settings.png). The desktop's ways to quit end the
// launcher with status 0. Skipped where Xvfb cannot start.
#include <gtest/gtest.h>

#include <regex>

#include "kestrane/Tests/demo-wrenlow-tests/WrenlowFixture.h"
#include "platform/testing/WaitUntil.h"
#include "platform/testing/XvfbDisplay.h"

namespace demo_wrenlow::testing {
namespace {

using platform::testing::XvfbDisplay;

struct OnScreen {
    int x = 0, y = 0, width = 0, height = 0;
};

const std::string kArtefacts = std::string(VX_BINARY_DIR) + "/artefacts/wrenlow-windows";

class WrenlowOnScreen : public WrenlowFixture {
protected:
    void SetUp() override {
        auto started = XvfbDisplay::start();
        if (!started) GTEST_SKIP() << "no virtual display: " << started.error();
        display_ = std::move(*started);
        if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool to click with";
        fs::create_directories(kArtefacts);
    }

    void TearDown() override {
        // What the launcher opened on the screen (the approval window) goes with the case.
        if (display_)
            for (const auto& w : display_->windows())
                if (w.pid > 0 && (!wrenlow_ || w.pid != wrenlow_->pid())) ::kill(w.pid, SIGKILL);
        WrenlowFixture::TearDown();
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

    // The X window of the launcher's own at that place.
    std::optional<XvfbDisplay::Shown> launcherWindow(const OnScreen& at) const {
        for (const auto& w : display_->windows())
            if (w.pid == wrenlow_->pid() && w.x == at.x && w.y == at.y) return w;
        return std::nullopt;
    }

    // Photographs the window into the build tree and checks what a person would see at a few places.
    void photograph(const OnScreen& at, const std::string& kind) {
        // AppKit's (50, 300) from the bottom left of a 1024-pixel-high screen.
        EXPECT_EQ(at.x, 50);
        EXPECT_EQ(at.y, 1024 - 300 - 500);
        EXPECT_EQ(at.width, 500);
        EXPECT_EQ(at.height, 500);
        std::string why;
        EXPECT_TRUE(display_->screenshot(at.x, at.y, at.width, at.height, kArtefacts + "/" + kind + ".png", &why))
            << why;
        // The white box fills the window; the title is drawn in black near the top.
        EXPECT_EQ(display_->pixel(at.x + 5, at.y + 5), 0xffffff);
        EXPECT_EQ(display_->pixel(at.x + 495, at.y + 300), 0xffffff);
        bool titleInk = false;
        for (int x = at.x + 150; x < at.x + 350 && !titleInk; x += 2)
            for (int y = at.y + 22; y < at.y + 52 && !titleInk; y += 2) titleInk = display_->pixel(x, y) == 0x000000;
        EXPECT_TRUE(titleInk) << "no black title text in the window's top";
        // The button fills its frame (100, 10, 300, 32) from the bottom left, no taller: a column through it,
        // clear of its rounded corners and its title, leaves the white exactly there (but for the theme's
        // faint shadow around it).
        const int column = at.x + 100 + 12;
        auto nearWhite = [](long rgb) {
            return ((rgb >> 16) & 0xff) >= 0xe0 && ((rgb >> 8) & 0xff) >= 0xe0 && (rgb & 0xff) >= 0xe0;
        };
        int top = -1, bottom = -1;
        for (int y = at.y + at.height - 60; y < at.y + at.height; ++y) {
            if (nearWhite(display_->pixel(column, y))) continue;
            if (top < 0) top = y;
            bottom = y;
        }
        EXPECT_EQ(top, at.y + at.height - 10 - 32) << "the button's top edge";
        EXPECT_EQ(bottom - top + 1, 32) << "the button's height";
    }

    void clickAt(int x, int y) {
        EXPECT_EQ(runToEnd("/usr/bin/xdotool",
                           {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
                           {"DISPLAY=" + display_->name()}),
                  0);
    }

    // Clicks the middle of the window's button, (100, 10, 300, 32) from its bottom left.
    void clickButton(const OnScreen& at) { clickAt(at.x + 100 + 150, at.y + at.height - 10 - 16); }

    // Keys pressed with the pointer over the window, which then has the keyboard (no window manager here).
    void pressKeys(const OnScreen& at, const std::string& keys) {
        EXPECT_EQ(runToEnd("/usr/bin/xdotool",
                           {"mousemove", "--sync", std::to_string(at.x + 20), std::to_string(at.y + 20), "key", keys},
                           {"DISPLAY=" + display_->name()}),
                  0);
    }

    std::optional<XvfbDisplay::Shown> windowTitled(const std::string& title) const {
        for (const auto& w : display_->windows())
            if (w.title == title) return w;
        return std::nullopt;
    }

    std::unique_ptr<XvfbDisplay> display_;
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
    // Shown before the start-up sets the policy: a bundled application is regular from the start, so the
    // window is in the task bar.
    auto shown = launcherWindow(*at);
    ASSERT_TRUE(shown);
    EXPECT_FALSE(display_->hasState(shown->id, "_NET_WM_STATE_SKIP_TASKBAR"));
    clickButton(*at);
    EXPECT_EQ(wrenlow_->waitForExit(), 0);
    EXPECT_TRUE(inOrder({"Uninstall application vx.test.old-uninstaller does not exist, prerequisite Old met!",
                         "Selvane Activated!", "Terminating: Launched UI!"}));
}

TEST_F(WrenlowOnScreen, TheApprovalWindowsButtonOpensTheApprovalWhoseButtonLetsTheRoadGoOn) {
    installLauncher({{"PMIWrenlow", settings("../UI.app")}});
    addUserInterface(root_ / "Applications/UI.app");
    startOnScreen();
    auto at = waitOnScreen(1);
    ASSERT_TRUE(at);
    photograph(*at, "approval");
    clickButton(*at);

    // The system's place for the approval: a window of its own that shows the waiting request.
    std::optional<XvfbDisplay::Shown> settings;
    ASSERT_TRUE(
        platform::testing::waitUntil([&] { return (settings = windowTitled("Security & Privacy")).has_value(); }));
    EXPECT_NE(settings->pid, wrenlow_->pid());
    EXPECT_EQ(settings->width, 460);
    EXPECT_EQ(settings->height, 200);
    // Drawn: the white box fills it, and the heading is black on it.
    ASSERT_TRUE(platform::testing::waitUntil([&] {
        if (display_->pixel(settings->x + 5, settings->y + 5) != 0xffffff) return false;
        for (int x = settings->x + 20; x < settings->x + 300; x += 2)
            for (int y = settings->y + 20; y < settings->y + 48; y += 2)
                if (display_->pixel(x, y) == 0x000000) return true;
        return false;
    }));
    std::string why;
    EXPECT_TRUE(display_->screenshot(settings->x, settings->y, settings->width, settings->height,
                                     kArtefacts + "/approval-settings.png", &why))
        << why;
    EXPECT_FALSE(record().isApproved(kExtensionId));
    EXPECT_EQ(wrenlow_->count("Selvane Activated!"), 0);

    // Its "Approve" button, (300, 14, 140, 32) from its bottom left.
    clickAt(settings->x + 300 + 70, settings->y + settings->height - 14 - 16);
    EXPECT_EQ(wrenlow_->waitForExit(), 0);
    EXPECT_TRUE(record().isApproved(kExtensionId));
    EXPECT_TRUE(inOrder({"Extension requires user approval!", "Approved " + std::string(kExtensionId),
                         "Selvane Activated!", "Terminating: Launched UI!"}));
    // Nothing waits any more, and the approval window has gone by itself.
    EXPECT_TRUE(platform::testing::waitUntil([&] { return !windowTitled("Security & Privacy"); }));
    EXPECT_FALSE(fs::exists(recordedOpenings()));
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

// Ctrl+Q in any of its windows, and the window manager's close request (Alt+F4 on a desktop: the windows
// are borderless), quit the launcher with status 0.
struct QuitOnScreen {
    std::string name;
    std::string window;  // "uninstaller", "approval" or "error"
    bool closeRequest;   // else Ctrl+Q
};

void PrintTo(const QuitOnScreen& c, std::ostream* os) { *os << c.name; }

class WrenlowQuitsOnScreen : public WrenlowOnScreen, public ::testing::WithParamInterface<QuitOnScreen> {};

TEST_P(WrenlowQuitsOnScreen, WithStatusZero) {
    const QuitOnScreen& c = GetParam();
    if (c.window == "uninstaller") {
        installLauncher({{"PMIWrenlow", settings("../UI.app", {{"Old", "vx.test.old", "Remove", "Remove it."}})}});
        addUninstaller("Old", "vx.test.old");
    } else if (c.window == "error") {
        installLauncher(
            {{"PMIWrenlow", settings("../UI.app")}, {"PMIExtensionAppId", PropertyList("com.orvessa.nothing")}});
    } else {
        installLauncher({{"PMIWrenlow", settings("../UI.app")}});
    }
    startOnScreen();
    auto at = waitOnScreen(1);
    ASSERT_TRUE(at);
    auto shown = launcherWindow(*at);
    ASSERT_TRUE(shown);
    if (c.closeRequest) {
        EXPECT_TRUE(display_->requestClose(shown->id));
    } else {
        pressKeys(*at, "ctrl+q");
    }
    EXPECT_EQ(wrenlow_->waitForExit(), 0);
    const std::string quitting = c.closeRequest ? "appkit: quitting (the window manager asked to close window 1)"
                                                : "appkit: quitting (Ctrl+Q in window 1)";
    EXPECT_TRUE(wrenlow_->waitForLine(quitting));
    EXPECT_EQ(wrenlow_->count(quitting), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, WrenlowQuitsOnScreen,
                         ::testing::Values(QuitOnScreen{"CtrlQInTheUninstallerWindow", "uninstaller", false},
                                           QuitOnScreen{"CtrlQInTheApprovalWindow", "approval", false},
                                           QuitOnScreen{"CtrlQInTheErrorWindow", "error", false},
                                           QuitOnScreen{"CloseRequestForTheApprovalWindow", "approval", true},
                                           QuitOnScreen{"CloseRequestForTheErrorWindow", "error", true}),
                         [](const ::testing::TestParamInfo<QuitOnScreen>& info) { return info.param.name; });

}  // namespace
}  // namespace demo_wrenlow::testing
