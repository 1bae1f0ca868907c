// The client registry bound to the daemon's protocols, command handler and command stub.
#pragma once

#include "draskel/Sources/daemon-manager/DaemonProtocols.h"
#include "draskel/Sources/draskel-api/DraskelStub.h"
#include "draskel/Sources/halvek/LibApiImpl.h"
#include "shared/Sources/registry/ClientBroker.h"

namespace halvek {

struct DaemonRegistryBinding {
    using Tag = daemon_manager::DaemonTag;
    using Handler = LibApiImpl;
    using Stub = draskel_api::DraskelStub;
};

using DaemonClientBroker = registry::ClientBroker<DaemonRegistryBinding>;
using DaemonClientProxy = registry::ClientProxy<DaemonRegistryBinding>;

}  // namespace halvek
