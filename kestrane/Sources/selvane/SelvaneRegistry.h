// The client registry bound to the extension's protocols, command handler and command stub.
#pragma once

#include "kestrane/Sources/kestrane-api/KestraneStub.h"
#include "kestrane/Sources/selvane-manager/SelvaneProtocols.h"
#include "kestrane/Sources/selvane/LibApiImpl.h"
#include "shared/Sources/registry/ClientBroker.h"

namespace selvane {

struct SelvaneRegistryBinding {
    using Tag = selvane_manager::SelvaneTag;
    using Handler = LibApiImpl;
    using Stub = kestrane_api::KestraneStub;
};

using SelvaneClientBroker = registry::ClientBroker<SelvaneRegistryBinding>;
using SelvaneClientProxy = registry::ClientProxy<SelvaneRegistryBinding>;

}  // namespace selvane
