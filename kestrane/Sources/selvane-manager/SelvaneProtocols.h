// The content-filter extension's names for the connect-back design.
#pragma once

#include "kestrane/Sources/selvane-manager/ConnectBackProtocols.h"

namespace selvane_manager {

struct SelvaneTag {};

using SelvaneXPCServiceProtocol = ServiceProtocol<SelvaneTag>;
using SelvaneXPCClientProtocol = ClientProtocol<SelvaneTag>;
using SelvaneXPCClientManagerProtocol = ClientManagerProtocol<SelvaneTag>;
using SelvaneStartedConnectionInfo = StartedConnectionInfo<SelvaneTag>;

// Handed to a client's remote error handler when its connection to the extension is interrupted.
enum class ConnectionFailureError { ExtensionCrashed };

using SelvaneRemoteError = RemoteError<ConnectionFailureError>;

}  // namespace selvane_manager
