// The GTK back end in this process, on a virtual screen of the test's own (platform/testing/XvfbDisplay.h):
// a shown window follows later changes of the application's activation policy, and a button is as large as
// its frame whatever the theme's minimum. Skipped where Xvfb cannot start.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <memory>

#include "platform/appkit/Application.h"
#include "platform/testing/XvfbDisplay.h"

namespace platform::appkit {
namespace {

using platform::testing::XvfbDisplay;

XvfbDisplay* display = nullptr;
std::string whyNoDisplay;

// Before anything reads the installation settings: this process's windows go on the virtual screen.
class VirtualScreen : public ::testing::Environment {
public:
    void SetUp() override {
        auto started = XvfbDisplay::start();
        if (!started) {
            whyNoDisplay = started.error();
            return;
        }
        display = started->release();
        ::setenv("DISPLAY", display->name().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("VX_APPKIT_HEADLESS", "0", 1);
    }
    void TearDown() override { delete display; }
};
[[maybe_unused]] auto* const screen = ::testing::AddGlobalTestEnvironment(new VirtualScreen);

class DoNothing : public ActionTarget {
public:
    bool performAction(std::string_view) override { return true; }
};

class OnScreen : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display) GTEST_SKIP() << "no virtual display: " << whyNoDisplay;
        ASSERT_EQ(NSApplication::shared().backend().name(), "gtk");
    }

    // A titled window with a button at (100, 10, 300, 32), shown and mapped.
    std::shared_ptr<NSWindow> show(const std::string& title) {
        auto controller = std::make_shared<NSViewController>();
        button_ = NSButton::make("A button", target_, "onClick");
        button_->setFrame(NSMakeRect(100, 10, 300, 32));
        controller->view()->addSubview(button_);
        auto window = NSWindow::make();
        window->setTitle(title);
        window->setContentViewController(controller);
        window->setFrame(NSMakeRect(50, 300, 500, 200), false);
        window->makeKeyAndOrderFront();
        settle([&] { return gtkWindow(title) && gtk_widget_get_mapped(GTK_WIDGET(gtkWindow(title))); });
        return window;
    }

    // Runs the toolkit's pending work until the condition holds (10 s at most).
    static void settle(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) gtk_main_iteration_do(FALSE);
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }

    static GtkWindow* gtkWindow(const std::string& title) {
        GtkWindow* found = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w; w = w->next) {
            const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
            if (t && title == t) found = GTK_WINDOW(w->data);
        }
        g_list_free(all);
        return found;
    }

    static void collectButtons(GtkWidget* widget, std::vector<GtkWidget*>& out) {
        if (GTK_IS_BUTTON(widget)) out.push_back(widget);
        if (GTK_IS_CONTAINER(widget)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* c = children; c; c = c->next) collectButtons(GTK_WIDGET(c->data), out);
            g_list_free(children);
        }
    }

    std::shared_ptr<DoNothing> target_ = std::make_shared<DoNothing>();
    std::shared_ptr<NSButton> button_;
};

TEST_F(OnScreen, AShownWindowFollowsLaterChangesOfTheActivationPolicy) {
    NSApplication& app = NSApplication::shared();
    // A test program runs from no application bundle, so it starts as the system starts such a program.
    EXPECT_EQ(app.activationPolicy(), NSApplicationActivationPolicy::prohibited);
    auto window = show("Policy");
    GtkWindow* gtk = gtkWindow("Policy");
    ASSERT_TRUE(gtk);
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(gtk));
    bool skipped = false;
    for (const auto& w : display->windows())
        if (w.title == "Policy") skipped = display->hasState(w.id, "_NET_WM_STATE_SKIP_TASKBAR");
    EXPECT_TRUE(skipped) << "as mapped, the window says it stays out of the task bar";

    app.setActivationPolicy(NSApplicationActivationPolicy::regular);
    EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(gtk));
    app.setActivationPolicy(NSApplicationActivationPolicy::accessory);
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(gtk));
    app.setActivationPolicy(NSApplicationActivationPolicy::regular);
    EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(gtk));
}

TEST_F(OnScreen, AButtonIsAsLargeAsItsFrameThoughTheThemesMinimumIsTaller) {
    auto window = show("Button");
    std::vector<GtkWidget*> buttons;
    collectButtons(GTK_WIDGET(gtkWindow("Button")), buttons);
    ASSERT_EQ(buttons.size(), 1u);
    settle([&] { return gtk_widget_get_allocated_height(buttons[0]) > 1; });
    EXPECT_EQ(gtk_widget_get_allocated_width(buttons[0]), 300);
    EXPECT_EQ(gtk_widget_get_allocated_height(buttons[0]), 32);
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(buttons[0], &minimum, &natural);
    EXPECT_LE(minimum, 32);
}

}  // namespace
}  // namespace platform::appkit
