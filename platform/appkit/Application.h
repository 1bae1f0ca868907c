// Stands in for NSApplication: the process's one application object, its activation policy, the windows
// it has shown, and its run loop, inside which the main dispatch queue runs (platform/dispatch/MainQueue.h).
//
// The first call of shared() picks the window back end: GTK 3 when a display is there (DISPLAY or
// WAYLAND_DISPLAY) and the installation does not force headless windows (VX_APPKIT_HEADLESS), else
// headless; a display that GTK cannot open falls back to headless with a log line. Call it first on the
// thread that will run the loop (the process's main thread): the toolkit belongs to that thread.
//
// Threading: main thread only, except exitProcess(), which may be called from any thread.
// A macOS build maps shared() to NSApplication.sharedApplication, run() to its run, and exitProcess() to
// exit().
#pragma once

#include <memory>
#include <vector>

#include "platform/appkit/Window.h"
#include "platform/appkit/WindowBackend.h"

namespace platform::appkit {

enum class NSApplicationActivationPolicy { regular, accessory, prohibited };

class NSApplication {
public:
    static NSApplication& shared();

    NSApplicationActivationPolicy activationPolicy() const { return activationPolicy_; }
    // Kept for the back end: windows of an application that is not regular stay out of the task bar.
    bool setActivationPolicy(NSApplicationActivationPolicy policy);

    // Every window shown so far, in the order shown; they stay until the process ends.
    const std::vector<std::shared_ptr<NSWindow>>& windows() const { return windows_; }
    WindowBackend& backend() { return *backend_; }

    // Runs the main loop; never returns (the process ends through exitProcess()).
    [[noreturn]] void run();

    // Ends the process at once with the status, from any thread, without running the exit handlers of
    // libraries whose threads may still be working.
    [[noreturn]] static void exitProcess(int status);

private:
    friend class NSWindow;
    NSApplication();
    void windowShown(const std::shared_ptr<NSWindow>& window);

    NSApplicationActivationPolicy activationPolicy_ = NSApplicationActivationPolicy::prohibited;
    std::unique_ptr<WindowBackend> backend_;
    std::vector<std::shared_ptr<NSWindow>> windows_;
};

}  // namespace platform::appkit
