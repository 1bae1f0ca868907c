// The client registry bound to the extension's protocols, command handler and command stub.
#pragma once

#include "kestrane/Sources/kestrane-api/KestraneStub.h"
#include "kestrane/Sources/selvane-manager/SelvaneProtocols.h"
#include "kestrane/Sources/selvane/ClientBroker.h"
#include "kestrane/Sources/selvane/LibApiImpl.h"

namespace selvane {

struct SelvaneRegistryTraits {
    using Tag = selvane_manager::SelvaneTag;
    using Handler = LibApiImpl;
    using Stub = kestrane_api::KestraneStub;
};

using SelvaneClientBroker = ClientBroker<SelvaneRegistryTraits>;
using SelvaneClientProxy = ClientProxy<SelvaneRegistryTraits>;

}  // namespace selvane
