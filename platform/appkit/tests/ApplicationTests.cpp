// The application object with the headless back end: what a window records and logs, a button that moves
// to a newer window, clicks and Return, images by name, and the timer on the main run loop.
#include "platform/appkit/Application.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/appkit/HeadlessBackend.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Timer.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"
#include "platform/testing/TemporaryFolder.h"

namespace platform::appkit {
namespace {

// Before anything reads the installation settings: no window of these tests goes on a screen.
[[maybe_unused]] const bool headless = ::setenv("VX_APPKIT_HEADLESS", "1", 1) == 0;

// Answers only the "onClick" selector, counting each one; any other selector returns false, which
// performClick() then reports.
class CountingTarget : public ActionTarget {
public:
    bool performAction(std::string_view selector) override {
        if (selector != "onClick") return false;
        ++clicks;
        return true;
    }
    int clicks = 0;
};

// A window as the launcher makes one: a white box with a title, a message and the button.
std::shared_ptr<NSWindow> showWindow(const std::string& message, const std::shared_ptr<NSButton>& button) {
    // The default view is a plain view with no frame; the box inside gives it its content.
    auto controller = std::make_shared<NSViewController>();
    auto box = NSBox::make(NSMakeRect(0, 0, 500, 500));
    box->setBoxType(NSBoxType::custom);
    box->setFillColor(NSColor::white());
    box->setBorderWidth(0);
    controller->view()->addSubview(box);
    auto text = NSTextField::make(message);
    text->setFrame(NSMakeRect(50, 60, 400, 90));
    text->setFont(NSFont::systemFontOfSize(15));
    text->setTextColor(NSColor::black());
    text->setBackgroundColor(std::nullopt);
    box->addSubview(text);
    button->setFrame(NSMakeRect(100, 10, 300, 32));
    box->addSubview(button);
    auto window = NSWindow::make();
    // Borderless is the empty mask, which the description reports as 0.
    window->setStyleMask(NSWindowStyleMaskBorderless);
    window->setContentViewController(controller);
    // The frame is set after the content view controller, and it still resizes the content view to
    // 500 by 500.
    window->setFrame(NSMakeRect(50, 300, 500, 500), false);
    // A local controller is enough: the application keeps every window it has shown.
    NSWindowController windowController;
    windowController.setContentViewController(controller);
    // The window already has this controller, so setWindow() leaves it as it is.
    windowController.setWindow(window);
    windowController.showWindow(nullptr);
    return window;
}

TEST(Application, AShownWindowIsKeptRecordedAndLoggedWithWhatItShows) {
    NSApplication& app = NSApplication::shared();
    EXPECT_EQ(app.backend().name(), "headless");
    // The capture starts before the window is shown, so the "shown" line is caught.
    platform::log::Capture log;
    auto target = std::make_shared<CountingTarget>();
    auto button = NSButton::make("Exit", target, "onClick");
    button->setKeyEquivalent("\r");
    button->highlight(true);
    // Other tests in the same process may already have shown windows, so the count is taken
    // relative to what exists.
    const std::size_t before = app.windows().size();
    auto window = showWindow("Something failed", button);
    ASSERT_EQ(app.windows().size(), before + 1);
    EXPECT_EQ(app.windows().back(), window);
    EXPECT_TRUE(window->isVisible());

    json::Value described = HeadlessBackend::describe(*window);
    EXPECT_EQ(described["frame"], json::Value::array({50, 300, 500, 500}));
    EXPECT_EQ(described["styleMask"], 0);
    const json::Value& box = described["content"]["subviews"][0];
    EXPECT_EQ(box["kind"], "box");
    EXPECT_EQ(box["fillColor"], "white");
    EXPECT_EQ(box["subviews"][0]["text"], "Something failed");
    EXPECT_EQ(box["subviews"][0]["font"]["system"], 15);
    EXPECT_EQ(box["subviews"][0]["textColor"], "black");
    EXPECT_EQ(box["subviews"][0]["backgroundColor"], nullptr);
    EXPECT_EQ(box["subviews"][1], (json::Value{{"kind", "button"},
                                                {"frame", json::Value::array({100, 10, 300, 32})},
                                                {"title", "Exit"},
                                                {"action", "onClick"},
                                                {"keyEquivalent", "\r"},
                                                {"highlighted", true}}));
    // The expected line joins the window's number with the JSON text of its description.
    const std::string shown = "appkit: window " + std::to_string(window->number()) + " shown: " + json::write(described);
    auto lines = log.systemLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), shown), lines.end());
}

TEST(Application, AButtonShownInANewerWindowLeavesTheEarlierOne) {
    auto target = std::make_shared<CountingTarget>();
    auto button = NSButton::make("Uninstall A", target, "onClick");
    auto first = showWindow("A is installed", button);
    // Retitled while still in the first window; the capture starts only afterwards, so the first
    // window's change report comes from the button leaving it.
    button->setTitle("Uninstall B");
    platform::log::Capture log;
    // Adding the same button to the second window's box moves it out of the first.
    auto second = showWindow("B is installed", button);
    EXPECT_EQ(firstButton(first->contentView()), nullptr);
    EXPECT_EQ(firstButton(second->contentView()), button);
    // The first window keeps its message, and says it changed.
    EXPECT_EQ(HeadlessBackend::describe(*first)["content"]["subviews"][0]["subviews"][0]["text"], "A is installed");
    EXPECT_TRUE(log.waitForSystemLine("appkit: window " + std::to_string(first->number()) +
                                      " changed: " + json::write(HeadlessBackend::describe(*first))));
    // Clicking by number finds no button in the first window and exactly one in the second.
    EXPECT_FALSE(HeadlessBackend::click(first->number()));
    EXPECT_TRUE(HeadlessBackend::click(second->number()));
    EXPECT_EQ(target->clicks, 1);
}

TEST(Application, ReturnClicksTheKeyWindowsReturnButtonAndCommandsArriveAsText) {
    auto target = std::make_shared<CountingTarget>();
    auto plain = NSButton::make("No key", target, "onClick");
    showWindow("without a key equivalent", plain);
    // Return goes to the key window, the newest one shown, whose button has no key equivalent.
    EXPECT_FALSE(HeadlessBackend::pressReturn());
    auto withReturn = NSButton::make("Go", target, "onClick");
    withReturn->setKeyEquivalent("\r");
    auto window = showWindow("with Return", withReturn);
    EXPECT_TRUE(HeadlessBackend::pressReturn());
    HeadlessBackend::command("return");
    // Along with pressReturn() above, these two commands make three clicks.
    HeadlessBackend::command("click " + std::to_string(window->number()));
    // The capture starts after the valid commands, so only the two refusals are logged.
    platform::log::Capture log;
    // A number no window has and text that is no command are both logged as unknown and click
    // nothing.
    HeadlessBackend::command("click 99999999999");
    HeadlessBackend::command("rm -rf /");
    EXPECT_EQ(target->clicks, 3);
    EXPECT_EQ(log.systemLines(), (std::vector<std::string>{
                                     "appkit: unknown window command \"click 99999999999\" (click <n>, return, quit)",
                                     "appkit: unknown window command \"rm -rf /\" (click <n>, return, quit)"}));
}

TEST(Application, AClickWhoseTargetIsGoneOrDeafDoesNothing) {
    auto target = std::make_shared<CountingTarget>();
    // The target is alive but does not answer this selector.
    auto deaf = NSButton::make("Deaf", target, "onOtherThing");
    EXPECT_FALSE(deaf->performClick());
    // The button holds its target weakly and nothing else keeps it, so it is gone by the time of
    // the click.
    auto orphan = NSButton::make("Orphan", std::make_shared<CountingTarget>(), "onClick");
    EXPECT_FALSE(orphan->performClick());
    EXPECT_EQ(target->clicks, 0);
}

TEST(Image, OnlyAResourceThatGdkPixbufReadsIsAnImage) {
    platform::testing::TemporaryFolder folder("vx-appkit-image");
    const std::string resources = folder / "Test.app/Contents/Resources";
    // Has the right extension but content that gdk-pixbuf cannot read.
    platform::testing::writeFile(resources + "/broken.icns", "icns but not really");
    // An RGB image with alpha, 8 bits per sample, 16 wide and 8 high.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 8);
    gdk_pixbuf_fill(pixbuf, 0x336699ff);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, (resources + "/good.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
    auto bundle = bundle::Bundle::at(folder / "Test.app");
    ASSERT_TRUE(bundle);
    auto good = NSImage::named("good.png", *bundle);
    ASSERT_TRUE(good);
    // The size is read from the file: 16 by 8, as it was made.
    EXPECT_EQ(good->size(), (NSSize{16, 8}));
    EXPECT_EQ(NSImage::named("broken.icns", *bundle), nullptr);
    EXPECT_EQ(NSImage::named("missing.icns", *bundle), nullptr);
    // "../Resources/good.png" leads from Resources back to the same file, yet a name that climbs
    // out with ".." is refused.
    EXPECT_EQ(NSImage::named("../Resources/good.png", *bundle), nullptr);
}

TEST(Timer, ARepeatingTimerTicksOnTheMainQueueUntilItIsInvalidated) {
    int ticks = 0;
    std::thread::id tickThread;
    // A repeating 10 ms timer that invalidates itself on its third tick.
    auto timer = NSTimer::scheduledTimer(std::chrono::milliseconds(10), true, [&](NSTimer& t) {
        tickThread = std::this_thread::get_id();
        if (++ticks == 3) t.invalidate();
    });
    std::weak_ptr<NSTimer> weak = timer;
    timer.reset();  // the run loop keeps it while it is scheduled
    // Serves the main queue on this thread until the third tick has run.
    EXPECT_TRUE(dispatch::serveMainQueueUntil([&] { return ticks == 3; }));
    // Ticks run on the thread that serves the main queue.
    EXPECT_TRUE(tickThread == std::this_thread::get_id());
    // Once invalidated, the run loop drops the timer and nothing else held it.
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace platform::appkit
