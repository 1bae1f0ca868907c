#include "kestrane/Sources/demo-wrenlow/Launcher.h"
#include "platform/appkit/Application.h"

int main() {
    // Before any thread starts: the launcher is an application, and SIGTERM and SIGINT quit it as its Quit
    // does (status 0) rather than kill it.
    platform::appkit::NSApplication::terminateOnSignals();
    demo_wrenlow::Launcher::start();
}
