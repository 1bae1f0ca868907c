/*
 * Supplies the lines that the connect-back service logs through nslog: while its listener is being
 * made, once it is made, while it starts, once it has started and when it fails to start, each
 * with the listener's name. A separate line, with no name, is logged whenever it accepts a new
 * connection.
 */
#include "draskel/Sources/daemon-manager/DaemonService.h"

#include "platform/log/Log.h"

namespace daemon_manager {

void DaemonServiceLogLines::makingListener(const std::string& name) {
    platform::log::nslog("Initializing XPC Listener: " + name);
}

void DaemonServiceLogLines::listenerMade(const std::string& name) {
    platform::log::nslog("Initialized XPC Listener: " + name);
}

void DaemonServiceLogLines::starting(const std::string& name) { platform::log::nslog("Starting XPC Listener: " + name); }

void DaemonServiceLogLines::started(const std::string& name) { platform::log::nslog("Started  XPC Listener: " + name); }

void DaemonServiceLogLines::notStarted(const std::string& name) {
    platform::log::nslog("Failed to start XPC Listener: " + name);
}

void DaemonServiceLogLines::accepted() { platform::log::nslog("New connection to daemon!"); }

}  // namespace daemon_manager
