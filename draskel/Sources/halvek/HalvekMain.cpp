#include <exception>
#include <string>

#include "draskel/Sources/halvek/DaemonStartup.h"
#include "platform/log/Log.h"

int main() {
    // Whatever the start-up could not handle ends the process with a line that says so, not with an abort.
    try {
        halvek::runDaemon();
    } catch (const std::exception& e) {
        platform::log::nslog(std::string("The daemon's start-up failed: ") + e.what());
    } catch (...) {
        platform::log::nslog("The daemon's start-up failed");
    }
    return 1;
}
