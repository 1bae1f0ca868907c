// Stands in for NSViewController: owns a view that it makes on first use with loadView() and then
// finishes with viewDidLoad(). Main thread only, as in AppKit; a macOS build maps it to NSViewController.
#pragma once

#include <memory>

#include "platform/appkit/View.h"

namespace platform::appkit {

class NSViewController : public std::enable_shared_from_this<NSViewController> {
public:
    NSViewController() = default;
    virtual ~NSViewController() = default;
    NSViewController(const NSViewController&) = delete;
    NSViewController& operator=(const NSViewController&) = delete;

    // The view, loaded first when it is not yet.
    std::shared_ptr<NSView> view();
    void setView(std::shared_ptr<NSView> view) { view_ = std::move(view); }
    bool isViewLoaded() const { return view_ != nullptr; }

    // Makes the view; the default makes a plain view without a frame.
    virtual void loadView();
    // Runs once the view is loaded.
    virtual void viewDidLoad() {}

private:
    std::shared_ptr<NSView> view_;
};

}  // namespace platform::appkit
