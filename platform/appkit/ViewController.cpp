/*
 * Loads a controller's view on first use, falls back to a plain view when loadView() leaves none,
 * then runs viewDidLoad() once.
 */
#include "platform/appkit/ViewController.h"

namespace platform::appkit {

std::shared_ptr<NSView> NSViewController::view() {
    if (!view_) {
        loadView();
        if (!view_) view_ = NSView::make();
        viewDidLoad();
    }
    return view_;
}

void NSViewController::loadView() { view_ = NSView::make(); }

}  // namespace platform::appkit
