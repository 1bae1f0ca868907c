#include <exception>
#include <string>

#include "kestrane/Sources/selvane/ExtensionStartup.h"
#include "platform/log/Log.h"

int main() {
    // Whatever the start-up could not handle ends the process with a line that says so, not with an abort.
    try {
        selvane::runExtension();
    } catch (const std::exception& e) {
        platform::log::nslog(std::string("The extension's start-up failed: ") + e.what());
    } catch (...) {
        platform::log::nslog("The extension's start-up failed");
    }
    return 1;
}
