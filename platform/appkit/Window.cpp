/*
 * Keeps a window's title, frame and content view controller, and tells the application's back end
 * of each change, but only once the window is visible. The content view is pinned to the window:
 * its origin is 0,0 and its size follows the window's frame. NSWindowController mirrors its
 * content view controller onto whichever window it holds.
 */
#include "platform/appkit/Window.h"

#include "platform/appkit/Application.h"

namespace platform::appkit {

std::shared_ptr<NSWindow> NSWindow::make() { return std::shared_ptr<NSWindow>(new NSWindow); }

void NSWindow::setContentViewController(std::shared_ptr<NSViewController> controller) {
    // The old content view stops naming this window, so it no longer reports to it.
    if (contentView_) contentView_->window_.reset();
    contentViewController_ = std::move(controller);
    // view() loads the controller's view here if it was not loaded yet.
    contentView_ = contentViewController_ ? contentViewController_->view() : nullptr;
    if (contentView_) {
        // A content view has no superview, so it is taken out of any view it sat in.
        contentView_->removeFromSuperview();
        contentView_->window_ = weak_from_this();
        contentView_->frame_ = NSRect{{0, 0}, frame_.size};
    }
    contentChanged();
}

void NSWindow::setTitle(std::string title) {
    title_ = std::move(title);
    contentChanged();
}

void NSWindow::setFrame(NSRect frame, bool) {
    frame_ = frame;
    if (contentView_) contentView_->frame_ = NSRect{{0, 0}, frame_.size};
    contentChanged();
}

void NSWindow::makeKeyAndOrderFront() {
    // A second call does nothing, so the application hears of each window once.
    if (visible_) return;
    visible_ = true;
    NSApplication::shared().windowShown(shared_from_this());
}

void NSWindow::contentChanged() {
    // Changes to a hidden window are not reported.
    if (visible_) NSApplication::shared().backend().contentChanged(*this);
}

void NSWindowController::setContentViewController(std::shared_ptr<NSViewController> controller) {
    contentViewController_ = std::move(controller);
    if (window_) window_->setContentViewController(contentViewController_);
}

void NSWindowController::setWindow(std::shared_ptr<NSWindow> window) {
    window_ = std::move(window);
    // Skips a window that already has this controller, which would only add a redundant change
    // report.
    if (window_ && contentViewController_ && window_->contentViewController() != contentViewController_)
        window_->setContentViewController(contentViewController_);
}

void NSWindowController::showWindow(const void*) {
    if (window_) window_->makeKeyAndOrderFront();
}

}  // namespace platform::appkit
