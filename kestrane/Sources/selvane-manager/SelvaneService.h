// The extension's XPC service: the connect-back service bound to the extension's names and log lines.
#pragma once

#include "kestrane/Sources/selvane-manager/ConnectBackService.h"
#include "kestrane/Sources/selvane-manager/SelvaneProtocols.h"

namespace selvane_manager {

struct SelvaneServiceLogLines {
    static void makingListener(const std::string&) {}
    static void listenerMade(const std::string&) {}
    static void starting(const std::string&) {}
    static void started(const std::string&);
    static void notStarted(const std::string& name);
    static void accepted();
};

using SelvaneService = ConnectBackService<SelvaneTag, SelvaneServiceLogLines>;

}  // namespace selvane_manager
