/*
 * Holds the process's single application object: it picks the window back end lazily, numbers and
 * keeps shown windows, and forwards activation-policy changes to the back end once it exists.
 * Quitting ends the process through _exit after flushing the output streams; terminateOnSignals
 * routes SIGTERM and SIGINT to a detached thread that waits for them and calls terminate().
 */
#include "platform/appkit/Application.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "platform/appkit/GtkBackend.h"
#include "platform/appkit/HeadlessBackend.h"
#include "platform/bundle/Bundle.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/thread/Thread.h"

namespace platform::appkit {

namespace {

// Called only from backend(), the first time a window is shown or the loop runs.
std::unique_ptr<WindowBackend> pickBackend() {
    const auto& settings = installation::settings();
    if (settings.displayAvailable && !settings.appkitHeadless) {
        if (auto gtk = GtkBackend::open()) return gtk;
        platform::log::nslog("appkit: the display cannot be opened; windows stay headless");
    }
    return std::make_unique<HeadlessBackend>();
}

NSApplicationActivationPolicy initialPolicy() {
    const bundle::Bundle& main = bundle::Bundle::main();
    // For example "/opt/X.app" with an Info.plist gives regular; the same path without an Info
    // dictionary, or any path not ending in ".app", gives prohibited.
    const bool application = main.bundlePath().ends_with(".app") && main.infoDictionary().has_value();
    return application ? NSApplicationActivationPolicy::regular : NSApplicationActivationPolicy::prohibited;
}

}  // namespace

NSApplication& NSApplication::shared() {
    // A leaked pointer, so no destructor runs at exit while windows or back-end callbacks may
    // still refer to it.
    static NSApplication* application = new NSApplication;  // never destroyed: windows live until the end
    return *application;
}

NSApplication::NSApplication() : activationPolicy_(initialPolicy()) {}

WindowBackend& NSApplication::backend() {
    if (!backend_) backend_ = pickBackend();
    return *backend_;
}

bool NSApplication::setActivationPolicy(NSApplicationActivationPolicy policy) {
    // Always reports success; an unchanged policy does not notify the back end.
    if (policy == activationPolicy_) return true;
    activationPolicy_ = policy;
    // When no back end is picked yet, a later back end reads the current policy as it shows each
    // window.
    if (backend_) backend_->activationPolicyChanged();
    return true;
}

void NSApplication::windowShown(const std::shared_ptr<NSWindow>& window) {
    windows_.push_back(window);
    // Numbers start at 1 and follow the order shown: the third window shown gets 3.
    window->number_ = static_cast<int>(windows_.size());
    backend().show(*window);
}

void NSApplication::run() {
    // Loops in case a back end's run() ever returns.
    for (;;) backend().run();
}

void NSApplication::terminate(std::string_view how) {
    platform::log::nslog("appkit: quitting (" + std::string(how) + ")");
    exitProcess(0);
}

void NSApplication::terminateOnSignals() {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    // pthread_sigmask returns its error number instead of setting errno, hence strerror(error).
    if (int error = ::pthread_sigmask(SIG_BLOCK, &ending, nullptr); error != 0) {
        platform::log::nslog(std::string("appkit: SIGTERM and SIGINT keep their default action: ") + ::strerror(error));
        return;
    }
    try {
        platform::thread::start([ending] {
            for (;;) {
                int received = 0;
                // A failing sigwait just waits again; the thread never leaves this loop except by
                // ending the process.
                if (::sigwait(&ending, &received) == 0) terminate(received == SIGINT ? "SIGINT" : "SIGTERM");
            }
        }).detach();
    } catch (const std::system_error& e) {
        // Blocked with nobody to take them they would be lost: give them their default action back.
        ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
        platform::log::nslog(std::string("appkit: SIGTERM and SIGINT keep their default action: ") + e.what());
    }
}

// _exit neither runs exit handlers nor flushes stdio buffers, so buffered output would be lost
// without the flushes.
void NSApplication::exitProcess(int status) {
    // Only the output streams: fflush(nullptr) would wait for the lock of an input stream that a reader
    // holds while it waits for input.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace platform::appkit
