/*
 * Keeps a tree of shared views with weak links up to the superview and, at the root, to the
 * window. Every setter stores its value and calls changed, which climbs to the root and tells the
 * window its content changed; a tree not attached to a window changes silently. Views must be
 * owned by shared_ptr, since addSubview takes weak_from_this of the parent.
 */
#include "platform/appkit/View.h"

#include <algorithm>

#include "platform/appkit/Window.h"
#include "platform/log/Log.h"

namespace platform::appkit {

// Construction goes through make so every view is held by a shared_ptr from the start.
std::shared_ptr<NSView> NSView::make(NSRect frame) { return std::shared_ptr<NSView>(new NSView(frame)); }

void NSView::setFrame(NSRect frame) {
    frame_ = frame;
    changed();
}

void NSView::addSubview(const std::shared_ptr<NSView>& view) {
    // A null view or the view itself is ignored.
    if (!view || view.get() == this) return;
    // Detaching first means a view is never in two subview lists, and its old window is notified
    // of the removal.
    view->removeFromSuperview();
    view->superview_ = weak_from_this();
    subviews_.push_back(view);
    changed();
}

void NSView::removeFromSuperview() {
    auto parent = superview_.lock();
    if (!parent) return;
    auto& siblings = parent->subviews_;
    // Removes by identity, so every entry pointing at this view goes.
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [this](const auto& v) { return v.get() == this; }),
                   siblings.end());
    superview_.reset();
    // It is the former parent's window that is notified, since this view no longer belongs to it.
    parent->changed();
}

std::shared_ptr<NSWindow> NSView::window() const {
    const NSView* view = this;
    // holder keeps each locked parent alive while the walk continues past it.
    std::shared_ptr<NSView> holder;
    while (auto parent = view->superview_.lock()) {
        holder = parent;
        view = holder.get();
    }
    // Only the root's window link counts; a view is in a window only when its topmost ancestor is
    // that window's content.
    return view->window_.lock();
}

void NSView::changed() {
    if (auto w = window()) w->contentChanged();
}

std::shared_ptr<NSBox> NSBox::make(NSRect frame) { return std::shared_ptr<NSBox>(new NSBox(frame)); }

void NSBox::setBoxType(NSBoxType type) {
    boxType_ = type;
    changed();
}

void NSBox::setFillColor(NSColor color) {
    fillColor_ = std::move(color);
    changed();
}

void NSBox::setBorderWidth(CGFloat width) {
    borderWidth_ = width;
    changed();
}

std::shared_ptr<NSImageView> NSImageView::make(NSRect frame) {
    return std::shared_ptr<NSImageView>(new NSImageView(frame));
}

void NSImageView::setImage(std::shared_ptr<NSImage> image) {
    image_ = std::move(image);
    changed();
}

std::shared_ptr<NSTextField> NSTextField::make(std::string text) {
    return std::shared_ptr<NSTextField>(new NSTextField(std::move(text)));
}

// Each generated setter moves the value into its field, then notifies the window through changed.
#define VX_SETTER(Class, Name, Field, Type)  \
    void Class::Name(Type value) {           \
        Field = std::move(value);            \
        changed();                           \
    }

VX_SETTER(NSTextField, setStringValue, stringValue_, std::string)
VX_SETTER(NSTextField, setFont, font_, NSFont)
VX_SETTER(NSTextField, setTextColor, textColor_, std::optional<NSColor>)
VX_SETTER(NSTextField, setBackgroundColor, backgroundColor_, std::optional<NSColor>)
VX_SETTER(NSTextField, setAlignment, alignment_, NSTextAlignment)
VX_SETTER(NSTextField, setBezeled, bezeled_, bool)
VX_SETTER(NSTextField, setEditable, editable_, bool)
VX_SETTER(NSTextField, setUsesSingleLineMode, singleLine_, bool)
VX_SETTER(NSTextField, setWraps, wraps_, bool)
VX_SETTER(NSTextField, setScrollable, scrollable_, bool)
VX_SETTER(NSTextField, setLineBreakMode, lineBreakMode_, NSLineBreakMode)
VX_SETTER(NSButton, setTitle, title_, std::string)
VX_SETTER(NSButton, setKeyEquivalent, keyEquivalent_, std::string)
VX_SETTER(NSButton, highlight, highlighted_, bool)

#undef VX_SETTER

std::shared_ptr<NSButton> NSButton::make(std::string title, const std::shared_ptr<ActionTarget>& target,
                                         std::string action) {
    return std::shared_ptr<NSButton>(new NSButton(std::move(title), target, std::move(action)));
}

bool NSButton::performClick() {
    // The target is held weakly; when it is gone the click is logged and reports false.
    auto target = target_.lock();
    if (!target) {
        platform::log::nslog("appkit: the button \"" + title_ + "\" has no target");
        return false;
    }
    // The action name is passed as a string, and false means the target does not answer that
    // action.
    if (!target->performAction(action_)) {
        platform::log::nslog("appkit: the target of the button \"" + title_ + "\" does not answer " + action_);
        return false;
    }
    return true;
}

}  // namespace platform::appkit
