// Stands in for AppKit's views as the launcher uses them: NSView, NSBox, NSImageView, NSTextField and
// NSButton, each with the properties it sets. Frames are in points in the superview's coordinates, origin
// at the bottom left. A view has one superview: adding it to another removes it from the first, as in
// AppKit. Views only hold state; the window's back end draws them (WindowBackend.h) and hears of every
// change to a view of a window on screen.
//
// Threading: made, changed and clicked on the main thread only, as in AppKit.
// A macOS build maps each class to its AppKit namesake.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/ActionTarget.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/Geometry.h"
#include "platform/appkit/Image.h"

namespace platform::appkit {

class NSWindow;

class NSView : public std::enable_shared_from_this<NSView> {
public:
    static std::shared_ptr<NSView> make(NSRect frame = {});
    virtual ~NSView() = default;
    NSView(const NSView&) = delete;
    NSView& operator=(const NSView&) = delete;

    NSRect frame() const { return frame_; }
    void setFrame(NSRect frame);

    const std::vector<std::shared_ptr<NSView>>& subviews() const { return subviews_; }
    std::shared_ptr<NSView> superview() const { return superview_.lock(); }
    // Moves the view here from wherever it was, on top of the others.
    void addSubview(const std::shared_ptr<NSView>& view);
    void removeFromSuperview();

    // The window whose content holds this view, if any.
    std::shared_ptr<NSWindow> window() const;

protected:
    explicit NSView(NSRect frame) : frame_(frame) {}
    // Tells the window's back end that something it shows changed.
    void changed();

private:
    friend class NSWindow;
    NSRect frame_;
    std::weak_ptr<NSView> superview_;
    std::vector<std::shared_ptr<NSView>> subviews_;
    std::weak_ptr<NSWindow> window_;  // on the content view only
};

enum class NSBoxType { primary, custom };

class NSBox : public NSView {
public:
    static std::shared_ptr<NSBox> make(NSRect frame = {});

    NSBoxType boxType() const { return boxType_; }
    void setBoxType(NSBoxType type);
    std::optional<NSColor> fillColor() const { return fillColor_; }
    void setFillColor(NSColor color);
    CGFloat borderWidth() const { return borderWidth_; }
    void setBorderWidth(CGFloat width);

private:
    using NSView::NSView;
    NSBoxType boxType_ = NSBoxType::primary;
    std::optional<NSColor> fillColor_;
    CGFloat borderWidth_ = 1;
};

class NSImageView : public NSView {
public:
    static std::shared_ptr<NSImageView> make(NSRect frame = {});

    std::shared_ptr<NSImage> image() const { return image_; }
    void setImage(std::shared_ptr<NSImage> image);

private:
    using NSView::NSView;
    std::shared_ptr<NSImage> image_;
};

enum class NSTextAlignment { left, center, right };
enum class NSLineBreakMode { byWordWrapping, byCharWrapping, byClipping, byTruncatingTail };

class NSTextField : public NSView {
public:
    // NSTextField(string:): an editable, bezeled, single-line field that shows the text.
    static std::shared_ptr<NSTextField> make(std::string text);

    const std::string& stringValue() const { return stringValue_; }
    void setStringValue(std::string text);
    NSFont font() const { return font_; }
    void setFont(NSFont font);
    std::optional<NSColor> textColor() const { return textColor_; }
    void setTextColor(std::optional<NSColor> color);
    // None: no background is drawn.
    std::optional<NSColor> backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<NSColor> color);
    NSTextAlignment alignment() const { return alignment_; }
    void setAlignment(NSTextAlignment alignment);
    bool isBezeled() const { return bezeled_; }
    void setBezeled(bool bezeled);
    bool isEditable() const { return editable_; }
    void setEditable(bool editable);
    bool usesSingleLineMode() const { return singleLine_; }
    void setUsesSingleLineMode(bool singleLine);
    // The cell's wrapping and scrolling (NSTextFieldCell.wraps, .isScrollable).
    bool wraps() const { return wraps_; }
    void setWraps(bool wraps);
    bool isScrollable() const { return scrollable_; }
    void setScrollable(bool scrollable);
    NSLineBreakMode lineBreakMode() const { return lineBreakMode_; }
    void setLineBreakMode(NSLineBreakMode mode);

private:
    explicit NSTextField(std::string text) : NSView(NSRect{}), stringValue_(std::move(text)) {}
    std::string stringValue_;
    NSFont font_;
    std::optional<NSColor> textColor_;
    std::optional<NSColor> backgroundColor_ = NSColor::white();
    NSTextAlignment alignment_ = NSTextAlignment::left;
    bool bezeled_ = true;
    bool editable_ = true;
    bool singleLine_ = true;
    bool wraps_ = false;
    bool scrollable_ = true;
    NSLineBreakMode lineBreakMode_ = NSLineBreakMode::byClipping;
};

class NSButton : public NSView {
public:
    // NSButton(title:target:action:): a push button. The target is held weakly, as AppKit holds it.
    static std::shared_ptr<NSButton> make(std::string title, const std::shared_ptr<ActionTarget>& target,
                                          std::string action);

    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    const std::string& action() const { return action_; }
    std::shared_ptr<ActionTarget> target() const { return target_.lock(); }
    // "\r" is the Return key.
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key);
    bool isHighlighted() const { return highlighted_; }
    void highlight(bool on);

    // Sends the action to the target, as a click does; false (logged) when the target is gone or does not
    // answer the action.
    bool performClick();

private:
    NSButton(std::string title, std::weak_ptr<ActionTarget> target, std::string action)
        : NSView(NSRect{}), title_(std::move(title)), target_(std::move(target)), action_(std::move(action)) {}
    std::string title_;
    std::weak_ptr<ActionTarget> target_;
    std::string action_;
    std::string keyEquivalent_;
    bool highlighted_ = false;
};

}  // namespace platform::appkit
