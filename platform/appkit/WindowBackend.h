// What puts the application's windows in front of a person: the headless back end (HeadlessBackend.h),
// which records and logs them and lets a test click, or the GTK 3 back end (GtkBackend.h), which shows them
// on a Linux desktop. The application object picks one at start (Application.h).
//
// Threading: every call comes on the main thread; run() makes the calling thread the main thread's loop.
#pragma once

#include <string>

namespace platform::appkit {

class NSWindow;

class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    virtual std::string name() const = 0;
    // The window was ordered front for the first time.
    virtual void show(NSWindow& window) = 0;
    // Something that a shown window holds changed (a view, a title, a frame).
    virtual void contentChanged(NSWindow& window) = 0;
    // The application's activation policy changed; shown windows follow it.
    virtual void activationPolicyChanged() = 0;
    // Serves the main queue, and the toolkit's events, on the calling thread for good.
    [[noreturn]] virtual void run() = 0;
};

}  // namespace platform::appkit
