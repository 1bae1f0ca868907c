// Test support: a virtual X display (Xvfb, 1280 x 1024, 24 bits) of the test's own, for tests that put
// windows on a screen, with a screenshot of any part of it as a PNG file. The server is stopped when the
// object goes. Built as platform_testing_display (it needs X11 and GdkPixbuf).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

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
    // The colour of one pixel as 0xRRGGBB, or -1.
    long pixel(int x, int y) const;

private:
    XvfbDisplay() = default;
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace platform::testing
