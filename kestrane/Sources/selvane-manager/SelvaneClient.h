// The client end of the extension's connect-back design, used by the host library and the launcher: opens
// a connection to the extension's mach service, hands over the endpoint of its own anonymous listener with
// connectBack:reply:, and serves `exportedObject` on the connection that the extension opens back.
//
// Threading: connect() runs its whole set-up as one synchronous block on the serial queue
// "SelvaneClient.queue", and every reset is a synchronous block on the same queue, so a reset never
// interleaves with a set-up. The two handlers run on the connection's own queue after their reset, outside
// "SelvaneClient.queue"; in two cases (an answer from a connection still open, "Invalid XPC interface") the
// completion runs inside connect() on that queue and must not call connect() of the same client. Each handler
// may be called more than once for one attempt. The connect-back listener's accepts run on its own thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kestrane/Sources/selvane-manager/ConnectBackClient.h"
#include "kestrane/Sources/selvane-manager/SelvaneProtocols.h"
#include "platform/dispatch/SerialQueue.h"

namespace selvane_manager {

class SelvaneClient : public ConnectBackClient<SelvaneTag>, public std::enable_shared_from_this<SelvaneClient> {
public:
    using RemoteErrorHandler = std::function<void(const SelvaneRemoteError&)>;
    using CompletionHandler = std::function<void(const SelvaneStartedConnectionInfo&)>;

    static std::shared_ptr<SelvaneClient> make(std::shared_ptr<SelvaneXPCClientProtocol> exportedObject,
                                               std::string machServiceName);

    std::shared_ptr<platform::xpc::Connection> connectionToExtension() const { return connectionToService(); }
    void setConnectionToExtension(std::shared_ptr<platform::xpc::Connection> c) { setConnectionToService(std::move(c)); }
    std::shared_ptr<platform::xpc::Connection> connectionFromExtension() const { return connectionFromService(); }
    void setConnectionFromExtension(std::shared_ptr<platform::xpc::Connection> c) { setConnectionFromService(std::move(c)); }

    void connect(RemoteErrorHandler remoteErrorHandler, CompletionHandler completionHandler);

private:
    SelvaneClient(std::shared_ptr<SelvaneXPCClientProtocol> exportedObject, std::string machServiceName);
    void reset();

    const platform::dispatch::SerialQueue queue_{"SelvaneClient.queue"};
    bool isListenerStarted_ = false;  // only inside the set-up block
};

}  // namespace selvane_manager
