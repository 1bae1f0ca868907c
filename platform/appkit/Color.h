// Stands in for NSColor as the launcher uses it: the standard colours by name. Plain values; a macOS build
// maps white() and black() to NSColor.whiteColor and NSColor.blackColor.
#pragma once

#include <string>

namespace platform::appkit {

struct NSColor {
    std::string name;  // how the headless back end records it
    double red = 0, green = 0, blue = 0, alpha = 1;

    static NSColor white() { return {"white", 1, 1, 1, 1}; }
    static NSColor black() { return {"black", 0, 0, 0, 1}; }

    bool operator==(const NSColor&) const = default;
};

}  // namespace platform::appkit
