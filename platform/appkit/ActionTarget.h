// Stands in for the Objective-C target-action mechanism: an object whose operations a control calls by
// selector ("onClick"), as AppKit sends a button's action message to its target. C++ cannot look an
// operation up by name, so each target says which selectors it answers.
//
// Threading: actions are performed on the main thread.
#pragma once

#include <string_view>

namespace platform::appkit {

class ActionTarget {
public:
    virtual ~ActionTarget() = default;
    // Performs the operation of that selector; false when the target has none.
    virtual bool performAction(std::string_view selector) = 0;
};

}  // namespace platform::appkit
