// The GTK 3 window back end: each window becomes an undecorated top-level GTK window at its frame, the
// frame's origin taken from the bottom left of the primary monitor as AppKit's screen coordinates have it.
// Boxes, texts and pictures are drawn with cairo and Pango at their frames (a text field wraps by word
// within its frame and is clipped to it; the system font is the desktop's interface font, sized in pixels);
// each button is a real GTK push button of exactly its frame's size, drawn as the suggested (highlighted)
// action when highlighted, clicked with the mouse or with Return when it has that key equivalent. A
// window is titled with its title, skips the task bar unless the application's activation policy is
// regular, and quits the application on Ctrl+Q or the window manager's close request. A window is logged
// once its first frame has been drawn ("appkit: window <n> on screen at <x>,<y> (<width>x<height>)", screen
// pixels from the top left), so a test knows when to look.
//
// Threading: GTK runs on the thread that opened it (the main thread); run() is gtk_main with the main
// dispatch queue drained inside it.
#pragma once

#include <memory>
#include <vector>

#include "platform/appkit/WindowBackend.h"

namespace platform::appkit {

class GtkBackend final : public WindowBackend {
public:
    // Nullptr when GTK cannot open the display.
    static std::unique_ptr<GtkBackend> open();
    ~GtkBackend() override;

    std::string name() const override { return "gtk"; }
    void show(NSWindow& window) override;
    void contentChanged(NSWindow& window) override;
    void activationPolicyChanged() override;
    [[noreturn]] void run() override;

    // One window on screen with its GTK widgets.
    struct Shown;

private:
    GtkBackend() = default;
    std::vector<std::unique_ptr<Shown>> shown_;
    Shown* find(NSWindow& window);
    void rebuild(Shown& shown);
};

}  // namespace platform::appkit
