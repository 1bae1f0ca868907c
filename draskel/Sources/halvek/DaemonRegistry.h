// The client registry bound to the daemon's protocols, command handler and command stub.
#pragma once

#include "draskel/Sources/daemon-manager/DaemonProtocols.h"
#include "draskel/Sources/draskel-api/DraskelStub.h"
#include "draskel/Sources/halvek/LibApiImpl.h"
#include "kestrane/Sources/selvane/ClientBroker.h"

namespace halvek {

struct DaemonRegistryTraits {
    using Tag = daemon_manager::DaemonTag;
    using Handler = LibApiImpl;
    using Stub = draskel_api::DraskelStub;
};

using DaemonClientBroker = selvane::ClientBroker<DaemonRegistryTraits>;
using DaemonClientProxy = selvane::ClientProxy<DaemonRegistryTraits>;

}  // namespace halvek
