/*
 * Constructs a Daemon by moving the given name into its constant service name.
 */
#include "draskel/Sources/daemon-manager/Daemon.h"

#include <utility>

namespace daemon_manager {

Daemon::Daemon(std::string name) : machServiceName(std::move(name)) {}

}  // namespace daemon_manager
