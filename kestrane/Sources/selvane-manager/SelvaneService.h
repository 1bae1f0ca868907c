// The extension's XPC service: the connect-back service bound to the extension's names and log lines.
#pragma once

#include "kestrane/Sources/selvane-manager/ConnectBackService.h"
#include "kestrane/Sources/selvane-manager/SelvaneProtocols.h"

namespace selvane_manager {

struct SelvaneServiceTraits {
    using Tag = SelvaneTag;
    static void constructed(const std::string&, bool) {}
    static void starting(const std::string&) {}
    static void started(const std::string&);
    static void notStarted(const std::string& name);
    static void accepted();
};

using SelvaneService = ConnectBackService<SelvaneServiceTraits>;

}  // namespace selvane_manager
