/*
 * Logs the window tree as JSON instead of drawing it. show and contentChanged each log one line
 * built by describe, which walks the content view recursively through describeView. Clicks reach a
 * button from program calls or from standard input: run starts a detached reader thread that
 * splits input into lines and posts each to the main queue, where command parses it, so every
 * click and Return press runs on the main thread. Windows are found in the application's window
 * list, by number for a click and as the last one listed for Return.
 */
#include "platform/appkit/HeadlessBackend.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/appkit/Application.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"
#include "platform/thread/Thread.h"

namespace platform::appkit {

namespace {

using json::Value;

// A frame becomes a four-element array [x, y, width, height].
Value rect(NSRect r) { return Value::array({r.origin.x, r.origin.y, r.size.width, r.size.height}); }

// An unset colour is logged as JSON null rather than omitted, so every text and box entry has the
// same keys.
Value color(const std::optional<NSColor>& c) { return c ? Value(c->name) : Value(nullptr); }

const char* alignmentName(NSTextAlignment a) {
    switch (a) {
    case NSTextAlignment::left: return "left";
    case NSTextAlignment::center: return "center";
    case NSTextAlignment::right: return "right";
    }
    // Reached only for a value outside the listed enumerators.
    return "left";
}

const char* lineBreakName(NSLineBreakMode m) {
    switch (m) {
    case NSLineBreakMode::byWordWrapping: return "word wrapping";
    case NSLineBreakMode::byCharWrapping: return "char wrapping";
    case NSLineBreakMode::byClipping: return "clipping";
    case NSLineBreakMode::byTruncatingTail: return "truncating tail";
    }
    return "clipping";
}

// The dynamic_cast chain picks the first kind that matches, and a view of none of these kinds is
// logged as a plain "view". Subviews are described recursively in their stored order.
Value describeView(const NSView& view) {
    Value out = Value::object();
    out["frame"] = rect(view.frame());
    if (auto* box = dynamic_cast<const NSBox*>(&view)) {
        out["kind"] = "box";
        out["boxType"] = box->boxType() == NSBoxType::custom ? "custom" : "primary";
        out["fillColor"] = color(box->fillColor());
        out["borderWidth"] = box->borderWidth();
    } else if (auto* image = dynamic_cast<const NSImageView*>(&view)) {
        out["kind"] = "image";
        out["image"] = image->image() ? Value(image->image()->name()) : Value(nullptr);
    } else if (auto* text = dynamic_cast<const NSTextField*>(&view)) {
        out["kind"] = "text";
        out["text"] = text->stringValue();
        // The font is an object with one key, "system", holding the point size.
        out["font"] = Value{{"system", text->font().pointSize}};
        out["textColor"] = color(text->textColor());
        out["backgroundColor"] = color(text->backgroundColor());
        out["alignment"] = alignmentName(text->alignment());
        out["bezeled"] = text->isBezeled();
        out["editable"] = text->isEditable();
        out["singleLine"] = text->usesSingleLineMode();
        out["wraps"] = text->wraps();
        out["scrollable"] = text->isScrollable();
        out["lineBreak"] = lineBreakName(text->lineBreakMode());
    } else if (auto* button = dynamic_cast<const NSButton*>(&view)) {
        out["kind"] = "button";
        out["title"] = button->title();
        out["action"] = button->action();
        out["keyEquivalent"] = button->keyEquivalent();
        out["highlighted"] = button->isHighlighted();
    } else {
        out["kind"] = "view";
    }
    // The "subviews" key appears only when there are children, so a leaf has no empty array.
    if (!view.subviews().empty()) {
        Value subviews = Value::array();
        for (const auto& v : view.subviews()) subviews.push_back(describeView(*v));
        out["subviews"] = std::move(subviews);
    }
    return out;
}

// Linear search of the application's windows; the first whose number matches is returned, and null
// when none does.
std::shared_ptr<NSWindow> windowNumbered(int number) {
    for (const auto& w : NSApplication::shared().windows())
        if (w->number() == number) return w;
    return nullptr;
}

void logWindow(const NSWindow& window, const char* what) {
    platform::log::nslog("appkit: window " + std::to_string(window.number()) + " " + what + ": " +
                         json::write(HeadlessBackend::describe(window)));
}

// Depth first, checking the view before its children, for the first button whose key equivalent is
// exactly "\r".
std::shared_ptr<NSButton> returnButton(const std::shared_ptr<NSView>& view) {
    if (!view) return nullptr;
    if (auto button = std::dynamic_pointer_cast<NSButton>(view); button && button->keyEquivalent() == "\r")
        return button;
    for (const auto& v : view->subviews())
        if (auto found = returnButton(v)) return found;
    return nullptr;
}

}  // namespace

// Same pre-order walk as returnButton, but any button qualifies, so the first one in subview order
// wins.
std::shared_ptr<NSButton> firstButton(const std::shared_ptr<NSView>& view) {
    if (!view) return nullptr;
    if (auto button = std::dynamic_pointer_cast<NSButton>(view)) return button;
    for (const auto& v : view->subviews())
        if (auto found = firstButton(v)) return found;
    return nullptr;
}

json::Value HeadlessBackend::describe(const NSWindow& window) {
    Value out = Value::object();
    // An empty title is left out of the description rather than logged as "".
    if (!window.title().empty()) out["title"] = window.title();
    out["frame"] = rect(window.frame());
    out["styleMask"] = window.styleMask();
    // A window without a content view logs "content": null.
    out["content"] = window.contentView() ? describeView(*window.contentView()) : Value(nullptr);
    return out;
}

void HeadlessBackend::show(NSWindow& window) { logWindow(window, "shown"); }

void HeadlessBackend::contentChanged(NSWindow& window) { logWindow(window, "changed"); }

bool HeadlessBackend::click(int windowNumber) {
    auto window = windowNumbered(windowNumber);
    auto button = window ? firstButton(window->contentView()) : nullptr;
    if (!button) {
        platform::log::nslog("appkit: window " + std::to_string(windowNumber) + " shows no button to click");
        return false;
    }
    platform::log::nslog("appkit: click on \"" + button->title() + "\" in window " + std::to_string(windowNumber));
    // The result is that of performClick, which is false when the button's target is gone or does
    // not answer its action.
    return button->performClick();
}

// The last window in the application's list is taken as the key window; with no windows, or none
// of its buttons bound to Return, nothing is clicked.
bool HeadlessBackend::pressReturn() {
    const auto& windows = NSApplication::shared().windows();
    auto button = windows.empty() ? nullptr : returnButton(windows.back()->contentView());
    if (!button) {
        platform::log::nslog("appkit: Return pressed where no button answers it");
        return false;
    }
    platform::log::nslog("appkit: Return pressed for \"" + button->title() + "\" in window " +
                         std::to_string(windows.back()->number()));
    return button->performClick();
}

void HeadlessBackend::command(const std::string& line) {
    if (line == "return") {
        pressReturn();
        return;
    }
    if (line == "quit") NSApplication::terminate("quit on the standard input, as Ctrl+Q");
    // Matches only "click " followed by digits, for example "click 12" gives number "12" and
    // clicks window 12.
    constexpr std::string_view click = "click ";
    if (line.rfind(click, 0) == 0) {
        const std::string number = line.substr(click.size());
        // At most 8 digits, so std::stoi cannot exceed int: 99999999 is below 2147483647. A sign,
        // a space or an empty number falls through to the unknown-command log.
        if (!number.empty() && number.size() < 9 && number.find_first_not_of("0123456789") == std::string::npos) {
            HeadlessBackend::click(std::stoi(number));
            return;
        }
    }
    platform::log::nslog("appkit: unknown window command \"" + line + "\" (click <n>, return, quit)");
}

void HeadlessBackend::run() {
    try {
        // Plain reads of the descriptor: a stream's lock held while waiting would block whoever flushes
        // all streams.
        platform::thread::start([] {
            // Bytes that have arrived but do not yet end in a newline wait here for the next read.
            std::string pending;
            char buffer[512];
            for (;;) {
                ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                // A read interrupted by a signal is retried; end of input (0) or any other error
                // ends the thread, and the main loop runs on.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                pending.append(buffer, static_cast<size_t>(n));
                for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                    std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    // A trailing carriage return is dropped so lines ending in "\r\n" match the
                    // commands.
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    // The line is captured by value because the block runs later on the main
                    // thread, after this buffer has moved on.
                    dispatch::mainQueue().async([line] { command(line); });
                }
                // A line too long to be a command is dropped rather than kept growing.
                if (pending.size() > 4096) pending.clear();
            }
        }).detach();
    } catch (const std::system_error& e) {
        // If the reader thread cannot start, this is logged and the loop still runs; windows can
        // then be clicked only from the program.
        platform::log::nslog(std::string("appkit: windows cannot be clicked from standard input: ") + e.what());
    }
    // Runs the main dispatch queue, where the posted commands execute.
    dispatch::dispatchMain();
}

}  // namespace platform::appkit
