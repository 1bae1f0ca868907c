#include "platform/appkit/Application.h"

#include <unistd.h>

#include <cstdio>

#include "platform/appkit/GtkBackend.h"
#include "platform/appkit/HeadlessBackend.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"

namespace platform::appkit {

namespace {

std::unique_ptr<WindowBackend> pickBackend() {
    const auto& settings = installation::settings();
    if (settings.displayAvailable && !settings.appkitHeadless) {
        if (auto gtk = GtkBackend::open()) return gtk;
        platform::log::nslog("appkit: the display cannot be opened; windows stay headless");
    }
    return std::make_unique<HeadlessBackend>();
}

}  // namespace

NSApplication& NSApplication::shared() {
    static NSApplication* application = new NSApplication;  // never destroyed: windows live until the end
    return *application;
}

NSApplication::NSApplication() : backend_(pickBackend()) {}

bool NSApplication::setActivationPolicy(NSApplicationActivationPolicy policy) {
    activationPolicy_ = policy;
    return true;
}

void NSApplication::windowShown(const std::shared_ptr<NSWindow>& window) {
    windows_.push_back(window);
    window->number_ = static_cast<int>(windows_.size());
    backend_->show(*window);
}

void NSApplication::run() {
    for (;;) backend_->run();
}

void NSApplication::exitProcess(int status) {
    // Only the output streams: fflush(nullptr) would wait for the lock of an input stream that a reader
    // holds while it waits for input.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace platform::appkit
