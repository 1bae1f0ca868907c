// Pimsey: a console for trying out the process-scanning library by hand against the running daemon. The
// daemon's events land in the log ("Received event: "); the console shows only the menu and what is sent.
#include <cstdlib>
#include <iostream>

#include "draskel/Sources/pimsey/Console.h"
#include "draskel/Sources/pimsey/DraskelController.h"
#include "platform/log/Log.h"

int main() {
    // No window and no event loop: there is no application object to fetch and no Dock to show in.
    platform::log::nslog("Start Launcher");
    pimsey::DraskelController draskelController;
    draskelController.initialize();
    platform::log::nslog("Launching CLI...");
    pimsey::runConsole(std::cin);
    // The library's threads may still run queued commands: end without running static destructors under
    // them. Every console line left in a write of its own, so nothing is buffered.
    std::_Exit(0);
}
