// The process-scanning daemon's names for the connect-back design (ConnectBackProtocols.h): the same
// interfaces, selectors and outcome records as the content-filter extension's, carrying the
// process-scanning options, command lists and events.
#pragma once

#include "kestrane/Sources/selvane-manager/ConnectBackProtocols.h"

namespace daemon_manager {

struct DaemonTag {};

using DaemonXPCServiceProtocol = selvane_manager::ServiceProtocol<DaemonTag>;
using DaemonXPCClientProtocol = selvane_manager::ClientProtocol<DaemonTag>;
using DaemonXPCClientManagerProtocol = selvane_manager::ClientManagerProtocol<DaemonTag>;
// withError carries only "Daemon not available".
using StartedConnectionInfo = selvane_manager::StartedConnectionInfo<DaemonTag>;

// Handed to a client's remote error handler when its connection to the daemon is interrupted.
enum class ConnectionFailureError { DaemonCrashed };

using DaemonRemoteError = selvane_manager::RemoteError<ConnectionFailureError>;

}  // namespace daemon_manager
