// Stands in for NSXPCListener and its delegate. A macOS build maps machService() to
// -initWithMachServiceName:, anonymous() to +anonymousListener, endpoint() to the endpoint property, and
// ListenerDelegate to NSXPCListenerDelegate.
//
// A mach service listener binds the socket file of its name in the installation's XPC folder (creating
// the folder, and replacing a socket file that nobody listens on any more) and lets any local user
// connect: the peer check is the guard. An anonymous listener binds a fresh name in Linux's abstract
// socket namespace. Both bind when made, so an endpoint can be handed out before resume(), and connections
// made before resume() wait for it. A listener that could not bind is logged and accepts nothing.
//
// Threading contract. Every member is safe from any thread. After resume() the listener has one thread of
// its own, started then, that accepts connections: it checks each peer first (a refused peer is closed,
// and nothing else happens but the peer check's log line), then asks the delegate, on that thread, one
// connection at a time. The listener runs until invalidate() or its destruction; both close its socket and
// end its thread before they return, except when called from that thread (from the delegate), where the
// thread ends as soon as the delegate returns. Connections already accepted live on.
#pragma once

#include <memory>
#include <string>

#include "platform/xpc/Connection.h"
#include "platform/xpc/Endpoint.h"
#include "platform/xpc/PeerCheck.h"

namespace platform::xpc {

class Listener;

class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    // Runs on the listener's thread. To accept, configure the connection, resume() it and return true;
    // returning false closes it. A throw counts as false.
    virtual bool shouldAcceptNewConnection(Listener& listener, const std::shared_ptr<Connection>& connection) = 0;
};

class Listener {
public:
    static std::shared_ptr<Listener> machService(std::string name);
    static std::shared_ptr<Listener> anonymous();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Held weakly, as NSXPCListener holds its delegate: the owner keeps it alive. Connections that arrive
    // while there is none are closed, with a log line.
    void setDelegate(const std::shared_ptr<ListenerDelegate>& delegate);
    // The installation's requirement unless set; set it before resume().
    void setPeerRequirement(PeerRequirement requirement);

    // Starts accepting; later calls change nothing.
    void resume();
    void invalidate();

    // Names this listener when it is anonymous; otherwise an endpoint that names no listener.
    Endpoint endpoint() const;
    // Whether it bound its socket, could start accepting once resumed, and has not been invalidated.
    bool isValid() const;
    const std::string& description() const;

    struct State;

private:
    explicit Listener(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace platform::xpc
