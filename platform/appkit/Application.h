// Stands in for NSApplication: the process's one application object, its activation policy, the windows
// it has shown, and its run loop, inside which the main dispatch queue runs (platform/dispatch/MainQueue.h).
//
// The window back end is picked when a window is first shown or the loop first runs, so a program that
// shows no window never opens the display: GTK 3 when a display is there (DISPLAY or WAYLAND_DISPLAY) and
// the installation does not force headless windows (VX_APPKIT_HEADLESS), else headless; a display that GTK
// cannot open falls back to headless with a log line. Call shared() first on the thread that will run the
// loop (the process's main thread): the toolkit belongs to that thread.
//
// An application run from an application bundle ("X.app" with its Info.plist) starts with the regular
// activation policy, any other program with "prohibited", as Launch Services starts them; shown windows
// follow every later change (only a regular application's windows go in the task bar).
//
// Quitting: terminate() is the application's Quit: it ends the process with status 0. The back ends call it
// for the desktop's ways to quit (Ctrl+Q in any window, a close request of the window manager, "quit" on a
// headless application's input); a program's own main may hand it SIGTERM and SIGINT through
// terminateOnSignals(). No layer installs signal handling by itself.
//
// Threading: main thread only, except terminate() and exitProcess(), which may be called from any thread.
// A macOS build maps shared() to NSApplication.sharedApplication, run() to its run, terminate() to
// terminate:, and exitProcess() to exit().
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/appkit/Window.h"
#include "platform/appkit/WindowBackend.h"

namespace platform::appkit {

enum class NSApplicationActivationPolicy { regular, accessory, prohibited };

class NSApplication {
public:
    static NSApplication& shared();

    NSApplicationActivationPolicy activationPolicy() const { return activationPolicy_; }
    bool setActivationPolicy(NSApplicationActivationPolicy policy);

    // Every window shown so far, in the order shown; they stay until the process ends.
    const std::vector<std::shared_ptr<NSWindow>>& windows() const { return windows_; }
    // Picks the back end when none is picked yet.
    WindowBackend& backend();

    // Runs the main loop; never returns (the process ends through terminate() or exitProcess()).
    [[noreturn]] void run();

    // The application's Quit: logs "appkit: quitting (<how>)" and ends the process with status 0.
    [[noreturn]] static void terminate(std::string_view how);
    // For a program's own main, before it starts any thread: SIGTERM and SIGINT quit the application
    // (terminate()) instead of killing it. The signals are blocked in the calling thread, so every thread
    // started afterwards inherits that, and one thread of its own takes them.
    static void terminateOnSignals();

    // Ends the process at once with the status, from any thread, without running the exit handlers of
    // libraries whose threads may still be working.
    [[noreturn]] static void exitProcess(int status);

private:
    friend class NSWindow;
    NSApplication();
    void windowShown(const std::shared_ptr<NSWindow>& window);

    NSApplicationActivationPolicy activationPolicy_;
    std::unique_ptr<WindowBackend> backend_;
    std::vector<std::shared_ptr<NSWindow>> windows_;
};

}  // namespace platform::appkit
