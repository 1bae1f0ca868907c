// The daemon's XPC service: the connect-back service bound to the daemon's names and log lines. The
// daemon's start-up makes one, on the mach service that its Info.plist names, with the client registry as
// its client manager.
#pragma once

#include <string>

#include "draskel/Sources/daemon-manager/DaemonProtocols.h"
#include "kestrane/Sources/selvane-manager/ConnectBackService.h"

namespace daemon_manager {

struct DaemonServiceLogLines {
    static void makingListener(const std::string& name);
    static void listenerMade(const std::string& name);
    static void starting(const std::string& name);
    static void started(const std::string& name);
    static void notStarted(const std::string& name);
    static void accepted();
};

using DaemonService = selvane_manager::ConnectBackService<DaemonTag, DaemonServiceLogLines>;

}  // namespace daemon_manager
