// Test support: a virtual X display (Xvfb, 1280 x 1024, 24 bits, no window manager) of the test's own, for
// tests that put windows on a screen, with a screenshot of any part of it as a PNG file, the windows on it,
// and what a window manager would do to them. The server is stopped when the object goes. Built as
// platform_testing_display (it needs X11 and GdkPixbuf).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Outcome.h"

namespace platform::testing {

class XvfbDisplay {
public:
    // A running display, or why there is none (no Xvfb, or it did not come up within 20 s).
    static foundation::Outcome<std::unique_ptr<XvfbDisplay>> start();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":<number>", for DISPLAY.
    const std::string& name() const { return name_; }

    // Saves the screen's rectangle (pixels from the top left) as a PNG file; false when it cannot.
    bool screenshot(int x, int y, int width, int height, const std::string& pngPath, std::string* why = nullptr) const;
    // The same on any X display (":<number>"), for a program that photographs one it did not start
    // (platform_testing_screenshot).
    static bool screenshotOf(const std::string& display, int x, int y, int width, int height,
                             const std::string& pngPath, std::string* why = nullptr);
    // The colour of one pixel as 0xRRGGBB, or -1.
    long pixel(int x, int y) const;

    // A top-level window that is on the screen, as the X server has it.
    struct Shown {
        unsigned long id = 0;
        pid_t pid = 0;  // _NET_WM_PID, 0 when the window does not say
        std::string title;
        int x = 0, y = 0, width = 0, height = 0;  // pixels from the screen's top left
    };
    // Every mapped top-level window, bottom to top.
    std::vector<Shown> windows() const;
    // What a window manager sends for Alt+F4 or its close button: WM_DELETE_WINDOW. False when it cannot.
    bool requestClose(unsigned long window) const;
    // Whether the window's _NET_WM_STATE holds that state ("_NET_WM_STATE_SKIP_TASKBAR").
    bool hasState(unsigned long window, const std::string& state) const;

private:
    XvfbDisplay() = default;
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace platform::testing
