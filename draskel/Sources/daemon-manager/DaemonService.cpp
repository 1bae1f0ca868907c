#include "draskel/Sources/daemon-manager/DaemonService.h"

#include "platform/log/Log.h"

namespace daemon_manager {

void DaemonServiceTraits::constructed(const std::string& name, bool afterListenerMade) {
    platform::log::nslog((afterListenerMade ? "Initialized XPC Listener: " : "Initializing XPC Listener: ") + name);
}

void DaemonServiceTraits::starting(const std::string& name) { platform::log::nslog("Starting XPC Listener: " + name); }

void DaemonServiceTraits::started(const std::string& name) { platform::log::nslog("Started  XPC Listener: " + name); }

void DaemonServiceTraits::notStarted(const std::string& name) {
    platform::log::nslog("Failed to start XPC Listener: " + name);
}

void DaemonServiceTraits::accepted() { platform::log::nslog("New connection to daemon!"); }

}  // namespace daemon_manager
