// The client end of the daemon's connect-back design, used by the host library: opens a connection to the
// daemon's mach service, hands over the endpoint of its own anonymous listener with connectBack:reply:, and
// serves `exportedObject` on the connection that the daemon opens back. Unlike the extension's client it
// reuses nothing: every connect() opens a new connection and makes a new handshake (the daemon then
// registers one more client), and drops, without invalidating, the connection it held before.
//
// Threading: connect() runs on the caller's thread and returns once connectBack:reply: has been sent. The
// handlers run on the connection's queue; each may be called more than once for one attempt (a daemon that
// is not there gives both "Daemon not available" and a remote error). Each handler first empties
// connectionToDaemon, whichever connection it holds then, a newer one included; such a reset waits while a
// connect() is setting up, so it never lands between its steps. The connect-back listener's accepts run on
// its own thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "draskel/Sources/daemon-manager/DaemonProtocols.h"
#include "kestrane/Sources/selvane-manager/ConnectBackClient.h"

namespace daemon_manager {

class DaemonClient : public selvane_manager::ConnectBackClient<DaemonTag>, public std::enable_shared_from_this<DaemonClient> {
public:
    using RemoteErrorHandler = std::function<void(const DaemonRemoteError&)>;
    using CompletionHandler = std::function<void(const StartedConnectionInfo&)>;

    static std::shared_ptr<DaemonClient> make(std::shared_ptr<DaemonXPCClientProtocol> exportedObject,
                                              std::string machServiceName);

    std::shared_ptr<platform::xpc::Connection> connectionToDaemon() const { return connectionToService(); }
    void setConnectionToDaemon(std::shared_ptr<platform::xpc::Connection> c) { setConnectionToService(std::move(c)); }
    std::shared_ptr<platform::xpc::Connection> connectionFromDaemon() const { return connectionFromService(); }
    void setConnectionFromDaemon(std::shared_ptr<platform::xpc::Connection> c) { setConnectionFromService(std::move(c)); }

    void connect(RemoteErrorHandler remoteErrorHandler, CompletionHandler completionHandler);

private:
    DaemonClient(std::shared_ptr<DaemonXPCClientProtocol> exportedObject, std::string machServiceName);
    void reset();

    // Held by connect() for its whole set-up and by every reset.
    std::mutex setupMutex_;
};

}  // namespace daemon_manager
