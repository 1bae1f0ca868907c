/*
 * Shows the extension requests that wait for approval. On the gtk backend it opens one window for
 * the first pending request. A repeating timer calls follow() every 250 ms, and follow() re-reads
 * the record, swaps in a different request or ends the application once a shown request has gone.
 * The button approves the shown request through the record and then calls follow() at once. shown_
 * is the state that show(), follow() and performAction() share. On any other backend it prints one
 * line per request and returns.
 */
#include "outside/tools/ApprovalWindow.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Application.h"
#include "platform/appkit/Timer.h"
#include "platform/appkit/ViewController.h"
#include "platform/log/Log.h"

namespace outside::tools {

namespace {

using namespace platform::appkit;
using platform::sysext::ExtensionRecord;
using platform::sysext::PendingApproval;

// The record is re-read at this interval, so changes made elsewhere appear within a quarter
// second.
constexpr auto kRecordPoll = std::chrono::milliseconds(250);

// A name from the record, safe on a terminal.
std::string printable(std::string text) {
    // Bytes below 0x20 and DEL become '?', so "a\tb" prints as "a?b". Bytes from 0x80 up are kept,
    // so UTF-8 names survive.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

std::string approvalLine(const PendingApproval& p) {
    return "System extension \"" + printable(p.extensionName) + "\" (" + p.identifier + ") of the application \"" +
           printable(p.applicationName) + "\" waits for your approval; approve it with: sysext-approve " +
           p.identifier;
}

// A read-only, borderless, transparent label that wraps by word over several lines.
std::shared_ptr<NSTextField> label(const std::string& text, NSRect frame, CGFloat size) {
    auto field = NSTextField::make(text);
    field->setFrame(frame);
    field->setFont(NSFont::systemFontOfSize(size));
    field->setTextColor(NSColor::black());
    field->setBackgroundColor(std::nullopt);
    field->setBezeled(false);
    field->setEditable(false);
    field->setUsesSingleLineMode(false);
    field->setWraps(true);
    field->setScrollable(false);
    field->setLineBreakMode(NSLineBreakMode::byWordWrapping);
    return field;
}

// open() calls shared_from_this(), so an instance must already be owned by a shared_ptr before
// open() runs, as showPendingApprovals does.
class ApprovalWindow : public ActionTarget, public std::enable_shared_from_this<ApprovalWindow> {
public:
    explicit ApprovalWindow(ExtensionRecord record) : record_(std::move(record)) {}

    void open() {
        auto controller = std::make_shared<NSViewController>();
        auto box = NSBox::make(NSMakeRect(0, 0, 460, 200));
        box->setBoxType(NSBoxType::custom);
        box->setFillColor(NSColor::white());
        box->setBorderWidth(0);
        controller->view()->addSubview(box);
        heading_ = label("", NSMakeRect(20, 150, 420, 32), 18);
        message_ = label("", NSMakeRect(20, 58, 420, 86), 13);
        box->addSubview(heading_);
        box->addSubview(message_);
        // The button targets this object with the selector "onClick", which reaches
        // performAction().
        button_ = NSButton::make("", shared_from_this(), "onClick");
        // Return presses the button.
        button_->setKeyEquivalent("\r");
        button_->setFrame(NSMakeRect(300, 14, 140, 32));
        box->addSubview(button_);
        button_->highlight(true);

        window_ = NSWindow::make();
        window_->setTitle("Security & Privacy");
        window_->setStyleMask(NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
        window_->setContentViewController(controller);
        window_->setFrame(NSMakeRect(600, 500, 460, 200), false);
        // The texts are filled in before the window is ordered front, so it never appears empty.
        show(first());
        window_->makeKeyAndOrderFront();
        auto self = shared_from_this();
        // The lambda holds a shared_ptr to this object, which keeps it alive for as long as the
        // repeating timer fires.
        timer_ = NSTimer::scheduledTimer(kRecordPoll, true, [self](NSTimer&) { self->follow(); });
    }

    bool performAction(std::string_view selector) override {
        if (selector != "onClick") return false;
        // With nothing shown, the button is titled "Close", and a click ends the application.
        if (!shown_) NSApplication::terminate("Close");
        // The approval is recorded by the shown request's identifier. On failure the window stays
        // on that request, with the record's path in the message.
        if (!record_.approve(shown_->identifier)) {
            message_->setStringValue("The approval cannot be recorded in " + record_.path() + ".");
            return true;
        }
        platform::log::print("Approved " + shown_->identifier);
        // Following at once, without waiting for the next tick, shows the next request immediately
        // or ends the application when none remains.
        follow();
        return true;
    }

private:
    // The front of the record's waiting list; the record decides that list's order.
    std::optional<PendingApproval> first() const {
        auto pending = record_.awaitingApproval();
        if (pending.empty()) return std::nullopt;
        return pending.front();
    }

    void show(const std::optional<PendingApproval>& pending) {
        // Stored first, since follow() compares the record against shown_ to decide whether to
        // redraw.
        shown_ = pending;
        if (!pending) {
            heading_->setStringValue("No system extension waits for approval");
            message_->setStringValue("No application asks to add a system extension now.");
            button_->setTitle("Close");
            return;
        }
        heading_->setStringValue("System Extension Blocked");
        message_->setStringValue("System software from the application \"" + pending->applicationName +
                                 "\" was blocked from loading: the system extension \"" + pending->extensionName +
                                 "\" (" + pending->identifier + ") runs once you approve it.");
        button_->setTitle("Approve");
    }

    // The record changes under the window: approvals elsewhere, applications that ended, new requests.
    void follow() {
        // The application ends only if a request was shown and none waits now. A window that
        // opened with nothing stays open with "Close".
        std::optional<PendingApproval> now = first();
        if (shown_ && !now) NSApplication::terminate("no system extension waits for approval any more");
        if (now != shown_) show(now);
    }

    ExtensionRecord record_;
    std::optional<PendingApproval> shown_;
    std::shared_ptr<NSWindow> window_;
    std::shared_ptr<NSTextField> heading_;
    std::shared_ptr<NSTextField> message_;
    std::shared_ptr<NSButton> button_;
    std::shared_ptr<NSTimer> timer_;
};

}  // namespace

// Any backend other than "gtk" gets plain lines and exit status 0, with a single line when nothing
// waits.
int showPendingApprovals(ExtensionRecord record) {
    NSApplication& app = NSApplication::shared();
    if (app.backend().name() != "gtk") {
        auto pending = record.awaitingApproval();
        if (pending.empty()) platform::log::print("No system extension waits for your approval.");
        for (const PendingApproval& p : pending) platform::log::print(approvalLine(p));
        return 0;
    }
    app.setActivationPolicy(NSApplicationActivationPolicy::regular);
    auto window = std::make_shared<ApprovalWindow>(std::move(record));
    window->open();
    // Runs the event loop on this thread; the timer and the button act only from inside it.
    app.run();
}

}  // namespace outside::tools
