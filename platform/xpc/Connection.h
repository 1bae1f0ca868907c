// Stands in for NSXPCConnection: a two-way channel of calls to one peer. A macOS build maps
// toMachService() to -initWithMachServiceName:options:, toEndpoint() to -initWithListenerEndpoint:, the
// setters to the properties of the same names, and remoteObjectProxyWithErrorHandler() to the method of
// that name.
//
// Threading contract. Every member is safe from any thread. Each connection has its own serial queue
// (queue()); on it run, one at a time: the exported object's calls, the replies to this side's calls,
// the error handlers of calls that fail, and the interruption and invalidation handlers. None of them runs
// with a lock of this layer held, so each may call back into the layer (send, invalidate, drop the
// connection). A connection's reader thread runs its incoming calls and replies with the queue's sync, so
// a message costs no thread hop when the queue is free.
//
// Life cycle, as in XPC. Configure, then resume(); calls sent before resume() wait for it. A connection to
// a mach service or an endpoint connects at its first call, on the calling thread, with no lock held: a
// local connect and the peer check, short unless the peer's listener does not accept (its process hangs),
// which the connect waits for 10 seconds at most. Calls made on the connection meanwhile, from any thread,
// return at once and leave in order after the first one, or fail with it. It is invalidated, and stays so,
// when it cannot be set up (no such service, the peer refused by the peer check on either side), when the
// owner calls invalidate(), and when the peer of an endpoint connection or of an accepted connection goes
// away. A mach service connection whose peer goes away after accepting it is interrupted instead: its
// interruption handler runs (once per interruption) and the next call connects anew. Whenever a call's
// reply can no longer come, the error handler of the proxy it was sent through runs once for that call,
// with kConnectionInterrupted or kConnectionInvalid; calls on an invalidated connection fail that way at
// once. The invalidation handler runs at most once, after which the connection lets go of its handlers and
// exported object, which breaks the usual cycle of handlers that hold their own connection.
//
// A resumed connection stays alive while its socket is open, also when nobody holds it (a listener
// delegate need not keep the connections it accepts), so an owner ends it with invalidate().
//
// Writes happen on the calling thread (a reply: on the thread that calls the reply function); a peer that
// has not taken a message whole within 10 seconds loses the connection, so a peer that stops reading, or
// reads slowly, blocks no thread for longer.
//
// Incoming calls are checked against the exported interface: an unknown selector, a wrong count or kind
// of arguments or a wrong reply flag closes the connection with a log line and never reaches the exported
// object; so do malformed frames and replies to calls that were never made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/SerialQueue.h"
#include "platform/xpc/Arguments.h"
#include "platform/xpc/Endpoint.h"
#include "platform/xpc/ExportedObject.h"
#include "platform/xpc/Interface.h"
#include "platform/xpc/PeerCheck.h"
#include "platform/xpc/XpcError.h"

namespace platform::xpc {

namespace detail {
class Link;
struct Message;
}  // namespace detail

class Listener;
class RemoteObjectProxy;

// Interruption and invalidation handlers; run on the connection's queue.
using Handler = std::function<void()>;
// Runs on the connection's queue, once for a call whose reply will never come or that could not be sent.
using ErrorHandler = std::function<void(const foundation::NSError&)>;
// Receives a reply's arguments, checked against the remote interface; runs on the connection's queue.
using ReplyHandler = std::function<void(Arguments)>;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    static std::shared_ptr<Connection> toMachService(std::string name);
    static std::shared_ptr<Connection> toEndpoint(const Endpoint& endpoint);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Configuration, before resume().
    void setRemoteInterface(Interface interface);
    void setExportedInterface(Interface interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setInterruptionHandler(Handler handler);
    void setInvalidationHandler(Handler handler);
    // The installation's requirement unless set.
    void setPeerRequirement(PeerRequirement requirement);

    void resume();
    void invalidate();

    const dispatch::SerialQueue& queue() const { return queue_; }
    // The peer's credentials once connected (an accepted connection: from the start).
    std::optional<PeerCredentials> peerCredentials() const;
    // What the connection leads to, for log lines and error descriptions.
    const std::string& peerDescription() const { return description_; }

    // The proxy holds the connection.
    RemoteObjectProxy remoteObjectProxyWithErrorHandler(ErrorHandler handler);

    // Sends a call; RemoteObjectProxy is the usual way. `reply` must be set exactly when the remote
    // interface says the selector takes a reply. A call that does not fit the remote interface, or that is
    // longer than kMaxMessageLength (Arguments.h), is logged and fails through `error`; the connection stays.
    void send(const std::string& selector, Arguments arguments, ReplyHandler reply, ErrorHandler error);

private:
    friend class Listener;
    enum class Kind { machService, endpoint, accepted };

    struct PendingCall {
        std::shared_ptr<const Interface> interface;  // keeps `method` alive
        const MethodSignature* method;
        ReplyHandler reply;
        ErrorHandler error;
    };
    struct WaitingCall {
        std::string frame;
        PendingCall call;
    };
    // What an ending hands to the queue: run outside every lock, then dropped there.
    struct Ending;

    Connection(Kind kind, std::string name, std::string description);
    static std::shared_ptr<Connection> accepted(int fd, PeerCredentials peer, std::string listenerName);

    void sendFrame(std::string frame, PendingCall call);
    // Writes a frame on the link; `id` is the call's id when it waits for a reply, else 0 and `error` is
    // the call's error handler.
    void transmit(const std::shared_ptr<detail::Link>& link, std::string& frame, std::uint64_t id,
                  const ErrorHandler& error);
    // Connects with mutex_ not held while connecting_ is set, then sends this call and those queued
    // meanwhile, or fails them.
    void connectAndSend(std::string frame, PendingCall call);
    // Sends calls on a link just made, in order, and then those queued meanwhile, until none is left.
    void sendQueued(const std::shared_ptr<detail::Link>& link, std::vector<WaitingCall> calls);
    // The connected socket and its peer; nullptr on failure, having set `invalidate` when the connection
    // must be invalidated (else the call fails as interrupted).
    std::shared_ptr<detail::Link> connect(bool& invalidate, std::string& problem, std::optional<PeerCredentials>& peer);
    bool startReaderLocked(const std::shared_ptr<detail::Link>& link);
    // Reads and delivers messages until the link ends, then ends the link for everyone.
    void readLoop(const std::shared_ptr<detail::Link>& link);
    // The reading itself; returns with `problem` set when the connection must close for a reason worth a log
    // line.
    void readMessages(const std::shared_ptr<detail::Link>& link, bool& peerAccepted, std::string& problem);
    bool deliverCall(const std::shared_ptr<detail::Link>& link, detail::Message& message, std::string& problem);
    bool deliverReply(detail::Message& message, std::string& problem);
    void linkEnded(const std::shared_ptr<detail::Link>& link, bool peerAccepted);
    // Marks the connection invalid and collects what the queue must run; mutex_ held.
    std::shared_ptr<Ending> invalidateLocked();
    void fail(const ErrorHandler& handler, bool interrupted);
    foundation::NSError errorFor(bool interrupted) const;

    const Kind kind_;
    const std::string name_;  // the service or endpoint name; the listener's for an accepted connection
    const std::string description_;
    dispatch::SerialQueue queue_;

    mutable std::mutex mutex_;
    bool resumed_ = false;
    bool invalidated_ = false;
    bool everAccepted_ = false;  // a peer accepted this connection at least once
    std::shared_ptr<detail::Link> link_;
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, PendingCall> pending_;
    std::vector<WaitingCall> beforeResume_;
    // A call is connecting, without the lock; calls made meanwhile wait here and leave in order after it.
    bool connecting_ = false;
    std::vector<WaitingCall> whileConnecting_;
    std::shared_ptr<const Interface> remoteInterface_;
    std::shared_ptr<const Interface> exportedInterface_;
    std::shared_ptr<ExportedObject> exportedObject_;
    Handler interruptionHandler_;
    Handler invalidationHandler_;
    std::optional<PeerRequirement> requirement_;
    std::optional<PeerCredentials> peer_;
};

}  // namespace platform::xpc
