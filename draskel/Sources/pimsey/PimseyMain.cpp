// Pimsey: a console for trying out the process-scanning library by hand against the running daemon. The
// daemon's events land in the log ("Received event: "); the console shows only the menu and what is sent.
#include <cstdlib>
#include <iostream>

#include "draskel/Sources/pimsey/Console.h"
#include "draskel/Sources/pimsey/DraskelController.h"
#include "platform/appkit/Application.h"
#include "platform/log/Log.h"

int main() {
    // An ordinary application that shows no window and never runs the application's loop: the main thread
    // stays in the console.
    auto& app = platform::appkit::NSApplication::shared();
    platform::log::nslog("Start Launcher");
    pimsey::DraskelController draskelController;
    draskelController.initialize();
    app.setActivationPolicy(platform::appkit::NSApplicationActivationPolicy::regular);
    platform::log::nslog("Launching CLI...");
    pimsey::runConsole(std::cin);
    // The library's threads may still run queued commands: end without running static destructors under
    // them. Every console line left in a write of its own, so nothing is buffered.
    std::_Exit(0);
}
