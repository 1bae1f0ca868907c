// Stands in for NSFont as the launcher uses it: the system font at a size in points. The GTK back end
// draws it with the desktop's interface font at that size in pixels (a point is a pixel at scale 1, as on
// macOS). Plain values; a macOS build maps systemFontOfSize to NSFont.systemFontOfSize:.
#pragma once

#include "platform/appkit/Geometry.h"

namespace platform::appkit {

struct NSFont {
    CGFloat pointSize = 13;

    static NSFont systemFontOfSize(CGFloat size) { return NSFont{size}; }

    bool operator==(const NSFont&) const = default;
};

}  // namespace platform::appkit
