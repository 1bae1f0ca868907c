// Stands in for NSWindow and NSWindowController as the launcher uses them: a window with a style mask, a
// backing store, a content view controller whose view fills it, and a frame in screen points with the
// origin at the bottom left of the screen. A window shows once ordered front (through its controller's
// showWindow), through the application's back end, and stays until the process ends: the application keeps
// every window it has shown.
//
// Threading: main thread only, as in AppKit. A macOS build maps these to their AppKit namesakes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/appkit/Geometry.h"
#include "platform/appkit/ViewController.h"

namespace platform::appkit {

// NSWindow.StyleMask: the empty set is a borderless window.
enum NSWindowStyleMask : std::uint32_t {
    NSWindowStyleMaskBorderless = 0,
    NSWindowStyleMaskTitled = 1 << 0,
    NSWindowStyleMaskClosable = 1 << 1,
    NSWindowStyleMaskMiniaturizable = 1 << 2,
    NSWindowStyleMaskResizable = 1 << 3,
};

enum class NSBackingStoreType { retained, nonretained, buffered };

class NSWindow : public std::enable_shared_from_this<NSWindow> {
public:
    static std::shared_ptr<NSWindow> make();

    // Shown in a titled window's title bar and named to the desktop (the task bar, window lists).
    const std::string& title() const { return title_; }
    void setTitle(std::string title);

    std::uint32_t styleMask() const { return styleMask_; }
    void setStyleMask(std::uint32_t mask) { styleMask_ = mask; }
    NSBackingStoreType backingType() const { return backingType_; }
    void setBackingType(NSBackingStoreType type) { backingType_ = type; }

    std::shared_ptr<NSViewController> contentViewController() const { return contentViewController_; }
    // Loads the controller's view and makes it the content view, sized to the window.
    void setContentViewController(std::shared_ptr<NSViewController> controller);
    std::shared_ptr<NSView> contentView() const { return contentView_; }

    NSRect frame() const { return frame_; }
    // `display` asks for an immediate redraw; windows here are drawn when shown or changed anyway.
    void setFrame(NSRect frame, bool display);

    // Shows the window in front of the others and makes it the key window.
    void makeKeyAndOrderFront();
    bool isVisible() const { return visible_; }
    // 1 for the first window shown in the process, then 2, ...; 0 before it is shown.
    int number() const { return number_; }

    // Called by the views when something in the window changed.
    void contentChanged();

private:
    friend class NSApplication;
    NSWindow() = default;
    std::string title_;
    std::uint32_t styleMask_ = NSWindowStyleMaskTitled;
    NSBackingStoreType backingType_ = NSBackingStoreType::buffered;
    std::shared_ptr<NSViewController> contentViewController_;
    std::shared_ptr<NSView> contentView_;
    NSRect frame_;
    bool visible_ = false;
    int number_ = 0;
};

class NSWindowController {
public:
    NSWindowController() = default;

    std::shared_ptr<NSViewController> contentViewController() const { return contentViewController_; }
    // Also becomes the window's content view controller when a window is set.
    void setContentViewController(std::shared_ptr<NSViewController> controller);
    std::shared_ptr<NSWindow> window() const { return window_; }
    void setWindow(std::shared_ptr<NSWindow> window);

    // Shows the window in front (the sender is not looked at).
    void showWindow(const void* sender);

private:
    std::shared_ptr<NSViewController> contentViewController_;
    std::shared_ptr<NSWindow> window_;
};

}  // namespace platform::appkit
