// The headless window back end: nothing goes on screen. Each window is recorded with everything it shows
// (frame, texts with their fonts and colours, picture, button) and logged as one line when shown and each
// time it changes:
//   appkit: window <n> shown: <JSON description>
//   appkit: window <n> changed: <JSON description>
// so that a person without a display, and a test of another process, reads what a desktop would show.
// A button can be clicked, and Return pressed in the key window (the latest shown), from the program or,
// while the loop runs, by lines on standard input: "click <n>" clicks the button of window n, "return"
// presses Return, "quit" quits the application as Ctrl+Q in a window does. Standard input that ends or
// fails ends only the reading.
//
// Threading: main thread only, like the windows; the input reader hands each line to the main queue.
#pragma once

#include <memory>
#include <string>

#include "platform/appkit/WindowBackend.h"
#include "platform/json/Json.h"

namespace platform::appkit {

class NSButton;
class NSView;

class HeadlessBackend final : public WindowBackend {
public:
    std::string name() const override { return "headless"; }
    void show(NSWindow& window) override;
    void contentChanged(NSWindow& window) override;
    // Nothing of a headless window depends on it.
    void activationPolicyChanged() override {}
    [[noreturn]] void run() override;

    // What a window shows, as logged.
    static json::Value describe(const NSWindow& window);

    // Clicks the button that window n (1 for the first shown) shows; false (logged) when it shows none.
    static bool click(int windowNumber);
    // Presses Return in the key window: clicks its button whose key equivalent is Return. False when none.
    static bool pressReturn();
    // Runs one line of the input commands above.
    static void command(const std::string& line);
};

// The first button in the view's tree, depth first; null when it holds none.
std::shared_ptr<NSButton> firstButton(const std::shared_ptr<NSView>& view);

}  // namespace platform::appkit
