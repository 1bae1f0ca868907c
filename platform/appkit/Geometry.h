// Stands in for the geometry types of AppKit (NSPoint, NSSize, NSRect): points, with the origin at the
// bottom left as AppKit's unflipped coordinates have it. Plain values.
#pragma once

namespace platform::appkit {

using CGFloat = double;

struct NSPoint {
    CGFloat x = 0;
    CGFloat y = 0;
    bool operator==(const NSPoint&) const = default;
};

struct NSSize {
    CGFloat width = 0;
    CGFloat height = 0;
    bool operator==(const NSSize&) const = default;
};

struct NSRect {
    NSPoint origin;
    NSSize size;
    bool operator==(const NSRect&) const = default;
};

inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat width, CGFloat height) { return {{x, y}, {width, height}}; }

}  // namespace platform::appkit
