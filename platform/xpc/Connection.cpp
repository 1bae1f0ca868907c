/*
 * Carries calls and replies to one peer over a Link, for a mach service, an endpoint, or a
 * connection a listener accepted. send() checks each call; sendFrame() then holds it until
 * resume(), queues it behind a connect under way, connects on the first call, or writes it,
 * keeping calls that await a reply in pending_ by id. A detached reader thread per link decodes
 * frames and hands calls to the exported object and replies to their pending call, on queue_. When
 * a link ends, an accepted mach service connection is interrupted and reconnects later; any other
 * is invalidated, and an Ending runs the handlers outside mutex_.
 */
#include "platform/xpc/Connection.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/log/Log.h"
#include "platform/xpc/FrameReader.h"
#include "platform/xpc/Link.h"
#include "platform/xpc/RemoteObjectProxy.h"
#include "platform/xpc/SocketAddress.h"
#include "platform/xpc/WireFormat.h"
#include "platform/thread/Thread.h"

namespace platform::xpc {

using detail::Link;
using detail::Message;
using detail::MessageType;

namespace {

// Code of the system runs from here; whatever it throws is logged and goes no further.
template <class F>
void runGuarded(const char* what, const std::string& description, F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        log::nslog(std::string("xpc: ") + what + " of the connection to " + description + " threw: " + e.what());
    } catch (...) {
        log::nslog(std::string("xpc: ") + what + " of the connection to " + description + " threw");
    }
}

// Shared by every copy of one reply function. The link is held weakly, so a reply kept after its
// link ends keeps no socket open and is dropped.
struct ReplyState {
    std::weak_ptr<Link> link;
    std::uint64_t id;
    std::shared_ptr<const Interface> interface;  // keeps `method` alive
    const MethodSignature* method;
    // The first call of the reply sets this atomically, so of two racing calls only one goes on.
    std::atomic<bool> used{false};
};

ReplyFunction makeReply(const std::shared_ptr<Link>& link, std::uint64_t id,
                        std::shared_ptr<const Interface> interface, const MethodSignature* method) {
    auto state = std::make_shared<ReplyState>();
    state->link = link;
    state->id = id;
    state->interface = std::move(interface);
    state->method = method;
    return [state](Arguments arguments) {
        if (state->used.exchange(true)) {
            log::nslog("xpc: a second reply to \"" + state->method->selector + "\" was ignored");
            return;
        }
        // Replies come from local code, so they get the full check, UTF-8 and endpoint names
        // included, unlike incoming arguments. A mismatch drops the reply after the function is
        // already used up.
        if (auto why = mismatch(state->method->replyArguments, arguments)) {
            log::nslog("xpc: the reply to \"" + state->method->selector + "\" was not sent: " + *why);
            return;
        }
        // A peer that has gone away needs no reply; one that stopped reading loses the connection.
        if (auto link = state->link.lock())
            if (!link->write(detail::encodeReply(state->id, arguments))) link->shutdown();
    };
}

}  // namespace

// What an invalidation or an interruption leaves to do. It is gathered under mutex_ and run later
// on queue_, so no handler runs with the lock held.
struct Connection::Ending {
    std::string description;
    foundation::NSError error;
    std::vector<PendingCall> failedCalls;
    Handler handler;
    // Let go of on the queue, after the handler, so that their destructors run outside every lock.
    std::shared_ptr<ExportedObject> exportedObject;
    Handler releasedHandler;
    std::shared_ptr<Link> link;

    void run() {
        // Every failed call's error handler runs before the connection handler, in the order the
        // calls were gathered.
        for (PendingCall& call : failedCalls)
            if (call.error) runGuarded("an error handler", description, [&] { call.error(error); });
        if (handler) runGuarded("a connection handler", description, handler);
    }
};

// Creates no socket; the first call sent after resume() connects.
std::shared_ptr<Connection> Connection::toMachService(std::string name) {
    std::string description = "mach service \"" + name + "\"";
    return std::shared_ptr<Connection>(new Connection(Kind::machService, std::move(name), std::move(description)));
}

std::shared_ptr<Connection> Connection::toEndpoint(const Endpoint& endpoint) {
    std::string description = "endpoint \"" + endpoint.name() + "\"";
    return std::shared_ptr<Connection>(new Connection(Kind::endpoint, endpoint.name(), std::move(description)));
}

// The link exists from the start, and the peer's credentials come from the listener, not from
// connect().
std::shared_ptr<Connection> Connection::accepted(int fd, PeerCredentials peer, std::string listenerName) {
    std::string description = "pid " + std::to_string(peer.processId) + " on " + listenerName;
    std::shared_ptr<Connection> connection(new Connection(Kind::accepted, std::move(listenerName), std::move(description)));
    connection->link_ = std::make_shared<Link>(fd);
    connection->peer_ = std::move(peer);
    return connection;
}

Connection::Connection(Kind kind, std::string name, std::string description)
    : kind_(kind),
      name_(std::move(name)),
      description_(std::move(description)),
      queue_("xpc " + description_),
      remoteInterface_(std::make_shared<Interface>()),
      exportedInterface_(std::make_shared<Interface>()) {}

// Only the calls still waiting for resume() are failed here. They get the invalid error, and no
// connection handler runs.
Connection::~Connection() {
    // Calls made before a resume() that never came still get their error.
    if (beforeResume_.empty()) return;
    auto ending = std::make_shared<Ending>();
    ending->description = description_;
    ending->error = invalidError(description_);
    for (WaitingCall& waiting : beforeResume_) ending->failedCalls.push_back(std::move(waiting.call));
    queue_.async([ending] { ending->run(); });
}

// The copy is made outside the lock. send() takes a snapshot of the pointer, so a call under way
// keeps the interface it started with, and the method pointer into it.
void Connection::setRemoteInterface(Interface interface) {
    auto shared = std::make_shared<const Interface>(std::move(interface));
    std::lock_guard lock(mutex_);
    remoteInterface_ = std::move(shared);
}

void Connection::setExportedInterface(Interface interface) {
    auto shared = std::make_shared<const Interface>(std::move(interface));
    std::lock_guard lock(mutex_);
    exportedInterface_ = std::move(shared);
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    std::unique_lock lock(mutex_);
    if (invalidated_) return;
    // After the swap, `object` holds the previous exported object, which is destroyed with the
    // parameter after the unlock. Once the connection is invalidated, the new object is dropped
    // instead.
    std::swap(exportedObject_, object);
    lock.unlock();  // the old object goes outside the lock
}

void Connection::setInterruptionHandler(Handler handler) {
    std::unique_lock lock(mutex_);
    if (invalidated_) return;
    std::swap(interruptionHandler_, handler);
    lock.unlock();
}

void Connection::setInvalidationHandler(Handler handler) {
    std::unique_lock lock(mutex_);
    if (invalidated_) return;
    std::swap(invalidationHandler_, handler);
    lock.unlock();
}

// Read only when connect() checks a new socket's peer, so a change applies to later connects, not
// to a link already made.
void Connection::setPeerRequirement(PeerRequirement requirement) {
    std::lock_guard lock(mutex_);
    requirement_ = std::move(requirement);
}

std::optional<PeerCredentials> Connection::peerCredentials() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

RemoteObjectProxy Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    return RemoteObjectProxy(shared_from_this(), std::move(handler));
}

// Has effect once; a second call returns at the first check. Calls sent before it were queued with
// their frames and now go through sendFrame() in order, outside the lock.
void Connection::resume() {
    std::vector<WaitingCall> waiting;
    std::shared_ptr<Ending> ending;
    {
        std::lock_guard lock(mutex_);
        if (resumed_) return;
        resumed_ = true;
        // resumed_ is set even on an invalidated connection, whose waiting calls invalidation has
        // already failed.
        if (invalidated_) return;
        waiting.swap(beforeResume_);
        if (kind_ == Kind::accepted) {
            // The acceptance leaves before the reader starts, so it precedes every reply.
            link_->write(detail::encodeAccepted());
            // An accepted connection without a reader cannot receive, so it is invalidated. The
            // calls that waited for resume() fail through the same Ending.
            if (!startReaderLocked(link_)) ending = invalidateLocked();
        }
    }
    if (ending) {
        for (WaitingCall& w : waiting) ending->failedCalls.push_back(std::move(w.call));
        queue_.async([ending] { ending->run(); });
        return;
    }
    for (WaitingCall& w : waiting) sendFrame(std::move(w.frame), std::move(w.call));
}

// Only the first call has effect. The handlers run later on queue_, so invalidate() returns before
// they do.
void Connection::invalidate() {
    std::shared_ptr<Ending> ending;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) return;
        ending = invalidateLocked();
    }
    queue_.async([ending] { ending->run(); });
}

// The caller holds mutex_. Moves out every unanswered call, in the order: pending, waiting for
// resume, waiting for a connect. Takes both handlers off the connection and shuts the link down so
// its reader stops. The link, the exported object and the interruption handler pass to the Ending,
// so they are destroyed on queue_, outside the lock.
std::shared_ptr<Connection::Ending> Connection::invalidateLocked() {
    invalidated_ = true;
    auto ending = std::make_shared<Ending>();
    ending->description = description_;
    ending->error = invalidError(description_);
    for (auto& [id, call] : pending_) ending->failedCalls.push_back(std::move(call));
    pending_.clear();
    for (WaitingCall& waiting : beforeResume_) ending->failedCalls.push_back(std::move(waiting.call));
    beforeResume_.clear();
    for (WaitingCall& waiting : whileConnecting_) ending->failedCalls.push_back(std::move(waiting.call));
    whileConnecting_.clear();
    ending->handler = std::move(invalidationHandler_);
    invalidationHandler_ = nullptr;
    ending->releasedHandler = std::move(interruptionHandler_);
    interruptionHandler_ = nullptr;
    ending->exportedObject = std::move(exportedObject_);
    if (link_) {
        link_->shutdown();
        ending->link = std::move(link_);
    }
    return ending;
}

foundation::NSError Connection::errorFor(bool interrupted) const {
    return interrupted ? interruptedError(description_) : invalidError(description_);
}

// Runs the error handler on queue_, never on the caller's thread, even when the call fails before
// anything was sent.
void Connection::fail(const ErrorHandler& handler, bool interrupted) {
    if (!handler) return;
    queue_.async([handler, error = errorFor(interrupted), description = description_] {
        runGuarded("an error handler", description, [&] { handler(error); });
    });
}

// Checks the call before it is queued, in this order: the selector is known, a reply handler is
// given exactly when the method takes one, the arguments fit, and the message stays within
// kMaxMessageLength. The first problem is logged and fails the call with the invalid error; the
// connection itself stays usable.
void Connection::send(const std::string& selector, Arguments arguments, ReplyHandler reply, ErrorHandler error) {
    std::shared_ptr<const Interface> remote;
    {
        std::lock_guard lock(mutex_);
        remote = remoteInterface_;
    }
    const MethodSignature* method = remote->find(selector);
    std::string problem;
    if (!method) {
        problem = "it is not in the remote interface";
    } else if (method->takesReply != static_cast<bool>(reply)) {
        problem = method->takesReply ? "it takes a reply and none was given" : "it takes no reply";
    } else if (auto why = mismatch(method->arguments, arguments)) {
        problem = *why;
    } else if (std::size_t length = callMessageLength(selector, arguments); length > kMaxMessageLength) {
        // The peer would close the connection on it, failing every other call with it.
        problem = "it takes " + std::to_string(length) + " bytes, above the " + std::to_string(kMaxMessageLength) +
                  " bytes that one message may have";
    }
    if (!problem.empty()) {
        log::nslog("xpc: a call of \"" + selector + "\" to " + description_ + " was not sent: " + problem);
        fail(error, false);
        return;
    }
    // The frame carries id 0 until transmit() writes in the id the call was registered under. The
    // PendingCall keeps the interface snapshot, so `method` stays valid until the reply.
    sendFrame(detail::encodeCall(0, method->takesReply, selector, arguments),
              PendingCall{std::move(remote), method, std::move(reply), std::move(error)});
}

// Decides under the lock where a call goes: failed if invalidated, held until resume(), queued
// behind a connect under way, connected for by this thread, or written on the current link. A call
// that takes a reply enters pending_ before the write, so a reply can be matched however soon it
// comes.
void Connection::sendFrame(std::string frame, PendingCall call) {
    std::shared_ptr<Link> link;
    bool failNow = false;
    bool connectNow = false;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) {
            failNow = true;
        } else if (!resumed_) {
            beforeResume_.push_back(WaitingCall{std::move(frame), std::move(call)});
            return;
        } else if (connecting_) {
            whileConnecting_.push_back(WaitingCall{std::move(frame), std::move(call)});
            return;
        } else if (!link_) {
            connecting_ = connectNow = true;
        } else {
            link = link_;
            if (call.reply) {
                id = nextId_++;
                pending_.emplace(id, std::move(call));
            }
        }
    }
    // Failing and connecting happen outside the lock. connectNow leaves connecting_ set, so later
    // calls queue behind this one.
    if (failNow) return fail(call.error, false);
    if (connectNow) return connectAndSend(std::move(frame), std::move(call));
    transmit(link, frame, id, call.error);
}

// A call without a reply (id 0) has no pending_ entry, so a failed write fails it here. The error
// is interrupted for a mach service, which may come back, and invalid otherwise.
void Connection::transmit(const std::shared_ptr<Link>& link, std::string& frame, std::uint64_t id,
                          const ErrorHandler& error) {
    if (id != 0) detail::setCallId(frame, id);
    if (!link->write(frame)) {
        // The reader sees the end and fails every call waiting on this link, this one included.
        link->shutdown();
        if (id == 0) fail(error, kind_ == Kind::machService);
    }
}

// Runs on the sending thread. connect() may block and runs without the lock, while connecting_
// sends later calls to whileConnecting_.
void Connection::connectAndSend(std::string frame, PendingCall call) {
    // The calls queued meanwhile need this connection until they have left.
    auto self = shared_from_this();
    bool invalidate = false;
    std::string problem;
    std::optional<PeerCredentials> peer;
    std::shared_ptr<Link> link = connect(invalidate, problem, peer);

    std::shared_ptr<Ending> ending;
    std::vector<WaitingCall> failed;
    bool ownerInvalidated = false;
    {
        std::lock_guard lock(mutex_);
        // The reader starts in the same locked section that publishes link_. Its linkEnded() needs
        // the lock, so it cannot look before link_ is set. A failed start drops the link and
        // invalidates.
        if (link && !invalidated_ && !startReaderLocked(link)) {
            problem = "no thread for its reader";
            invalidate = true;
            link.reset();
        }
        if (invalidated_) {
            // invalidate() came meanwhile and failed the calls queued behind this one; a link made is dropped.
            connecting_ = false;
            ownerInvalidated = true;
        } else if (!link) {
            connecting_ = false;
            if (invalidate) {
                log::nslog("xpc: the connection to " + description_ + " is invalid: " + problem);
                ending = invalidateLocked();
            } else {
                log::nslog("xpc: a call to " + description_ + " failed: " + problem);
                // A passing failure: only the calls queued meanwhile fail, connecting_ is cleared,
                // and a later call tries to connect again.
                failed.swap(whileConnecting_);
            }
        } else {
            peer_ = std::move(peer);
            link_ = link;
        }
    }
    if (ownerInvalidated) {
        if (link) link->shutdown();
        return fail(call.error, false);
    }
    if (ending) {
        // This call fails first, then the ones queued behind it, then the invalidation handler runs.
        ending->failedCalls.insert(ending->failedCalls.begin(), std::move(call));
        queue_.async([ending] { ending->run(); });
        return;
    }
    if (!link) {
        // The service is away for now: the calls that waited for this connect fail alike.
        fail(call.error, true);
        for (WaitingCall& w : failed) fail(w.call.error, true);
        return;
    }
    std::vector<WaitingCall> first;
    first.push_back(WaitingCall{std::move(frame), std::move(call)});
    // This call goes first, then whatever queued behind it while connecting.
    sendQueued(link, std::move(first));
}

void Connection::sendQueued(const std::shared_ptr<Link>& link, std::vector<WaitingCall> calls) {
    // connecting_ stays set until no call is left, so that no later call overtakes a queued one.
    for (;;) {
        // ids[i] stays 0 for a call without a reply, which gets no pending_ entry.
        std::vector<std::uint64_t> ids(calls.size(), 0);
        bool linkGone = false;
        {
            std::lock_guard lock(mutex_);
            // link_ differs once linkEnded() has dropped this link. The calls, those queued
            // meanwhile included, go back through sendFrame(), which decides afresh for each.
            if (invalidated_ || link_ != link) {
                // The link ended, or the owner invalidated, while these waited: they take the usual way.
                connecting_ = false;
                for (WaitingCall& w : whileConnecting_) calls.push_back(std::move(w));
                whileConnecting_.clear();
                linkGone = true;
            } else {
                for (std::size_t i = 0; i < calls.size(); ++i) {
                    if (!calls[i].call.reply) continue;
                    ids[i] = nextId_++;
                    pending_.emplace(ids[i], std::move(calls[i].call));
                }
            }
        }
        if (linkGone) {
            for (WaitingCall& w : calls) sendFrame(std::move(w.frame), std::move(w.call));
            return;
        }
        // The writes happen outside the lock. Calls queued during them are taken in the next
        // round.
        for (std::size_t i = 0; i < calls.size(); ++i) transmit(link, calls[i].frame, ids[i], calls[i].call.error);
        calls.clear();
        std::lock_guard lock(mutex_);
        if (whileConnecting_.empty()) {
            connecting_ = false;
            return;
        }
        calls.swap(whileConnecting_);
    }
}

// invalidate starts true, so every failure makes the connection invalid except a refused connect
// to a mach service that accepted before, which only fails the calls. Example: a mach service that
// never accepted and refuses the connect is invalidated.
std::shared_ptr<Link> Connection::connect(bool& invalidate, std::string& problem,
                                          std::optional<PeerCredentials>& peer) {
    invalidate = true;
    std::optional<detail::SocketAddress> address;
    if (kind_ == Kind::machService) {
        auto resolved = detail::machServiceAddress(name_);
        if (resolved)
            address = *resolved;
        else
            problem = resolved.error();
    } else if (kind_ == Kind::endpoint) {
        address = detail::abstractAddress(name_);
        if (!address) problem = "the endpoint names no listener";
    } else {
        problem = "its peer has gone";
    }
    if (!address) return nullptr;
    int fd = detail::connectTo(*address);
    if (fd < 0) {
        problem = "cannot connect: " + std::error_code(errno, std::system_category()).message();
        // A service that had accepted may be back for a later call.
        std::lock_guard lock(mutex_);
        invalidate = !(kind_ == Kind::machService && everAccepted_);
        return nullptr;
    }
    auto link = std::make_shared<Link>(fd);
    std::optional<PeerRequirement> requirement;
    {
        std::lock_guard lock(mutex_);
        requirement = requirement_;
    }
    peer = checkPeer(fd, requirement ? *requirement : PeerRequirement::installation(), description_);
    // A peer that fails the check leaves invalidate true, so the connection becomes invalid
    // instead of retrying.
    if (!peer) {
        problem = "the service does not meet the peer requirement";
        return nullptr;
    }
    return link;
}

// The caller holds mutex_. The thread holds a shared_ptr to the connection, so the connection
// lives as long as its reader. std::thread reports a failure to create a thread as
// std::system_error.
bool Connection::startReaderLocked(const std::shared_ptr<Link>& link) {
    try {
        platform::thread::start([self = shared_from_this(), link] {
            runGuarded("the reader", self->description_, [&] { self->readLoop(link); });
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        log::nslog("xpc: no reader thread for the connection to " + description_ + ": " + e.what());
        return false;
    }
}

// Reads until the link ends, then shuts the link down so writes on it fail, and hands over to
// linkEnded().
void Connection::readLoop(const std::shared_ptr<Link>& link) {
    // The listener's side needs no acceptance; a connecting side needs one before anything else.
    bool peerAccepted = kind_ == Kind::accepted;
    std::string problem;
    try {
        readMessages(link, peerAccepted, problem);
    } catch (const std::exception& e) {
        // Out of memory, most likely; the connection ends as if the peer had closed it.
        problem = std::string("reading it failed: ") + e.what();
    } catch (...) {
        problem = "reading it failed";
    }
    link->shutdown();
    // A clean end of stream, or an end after invalidation, leaves nothing logged.
    if (!problem.empty()) {
        std::unique_lock lock(mutex_);
        // After invalidate() the owner closed it; what the reader saw then is no news.
        bool owned = invalidated_;
        lock.unlock();
        if (!owned) log::nslog("xpc: closed the connection to " + description_ + ": " + problem);
    }
    linkEnded(link, peerAccepted);
}

// Each message is handled on this thread before the next is read. The first acceptance also sets
// everAccepted_, which turns a later refused connect into a failed call instead of an invalid
// connection.
void Connection::readMessages(const std::shared_ptr<Link>& link, bool& peerAccepted, std::string& problem) {
    detail::FrameReader reader(link->fd());
    for (;;) {
        std::string_view body;
        auto status = reader.next(body);
        if (status == detail::FrameReader::Status::endOfStream || status == detail::FrameReader::Status::failed) return;
        if (status == detail::FrameReader::Status::truncated) {
            problem = "the peer closed it inside a message";
            return;
        }
        if (status == detail::FrameReader::Status::tooLong) {
            problem = "a message above the length limit";
            return;
        }
        if (status == detail::FrameReader::Status::overBudget) {
            // The limit is shown in whole MiB; integer division drops any remainder.
            problem = "its unfinished message of " + std::to_string(reader.announcedLength()) +
                      " bytes would take the memory that all connections may hold for unfinished messages past " +
                      std::to_string(detail::FrameBudget::process().limit() / (1024 * 1024)) + " MiB";
            return;
        }
        if (status == detail::FrameReader::Status::noMemory) {
            problem = "no memory for its message of " + std::to_string(reader.announcedLength()) + " bytes";
            return;
        }
        std::optional<Message> message = detail::decode(body, problem);
        if (!message) {
            problem = "a malformed message: " + problem;
            return;
        }
        if (message->type == MessageType::accepted) {
            if (peerAccepted) {
                problem = "an acceptance out of turn";
                return;
            }
            peerAccepted = true;
            std::lock_guard lock(mutex_);
            everAccepted_ = true;
            continue;
        }
        if (!peerAccepted) {
            problem = "a message before the acceptance";
            return;
        }
        // Any message that is neither an acceptance nor a call is taken as a reply.
        bool ok = message->type == MessageType::call ? deliverCall(link, *message, problem)
                                                     : deliverReply(*message, problem);
        if (!ok) return;
    }
}

// Returning false ends the connection: readMessages() stops and the reader closes the link.
// Incoming arguments get only the kind check, since decoding has already checked their texts and
// endpoints.
bool Connection::deliverCall(const std::shared_ptr<Link>& link, Message& message, std::string& problem) {
    std::shared_ptr<const Interface> interface;
    std::shared_ptr<ExportedObject> object;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) return false;
        interface = exportedInterface_;
        object = exportedObject_;
    }
    const std::string& selector = message.selector;
    const MethodSignature* method = interface->find(selector);
    // The comma expression sets problem and returns false.
    if (!method) return problem = "a call of an unknown selector \"" + selector + "\"", false;
    if (auto why = kindMismatch(method->arguments, message.arguments))
        return problem = "a call of \"" + selector + "\" with wrong arguments: " + *why, false;
    if (method->takesReply != message.wantsReply)
        return problem = "a call of \"" + selector + "\" " + (method->takesReply ? "without" : "with") + " a reply",
               false;
    if (!object) return problem = "a call of \"" + selector + "\" with no exported object", false;
    ReplyFunction reply;
    if (message.wantsReply) reply = makeReply(link, message.id, std::move(interface), method);
    // With sync, the reader waits until the exported object has taken the call, so calls are
    // handled one at a time, in arrival order.
    queue_.sync([&] {
        runGuarded("the exported object", description_,
                   [&] { object->handleCall(selector, std::move(message.arguments), std::move(reply)); });
    });
    return true;
}

// A reply with no pending call ends the connection. After invalidation pending_ is empty, and
// problem stays empty, so nothing is logged.
bool Connection::deliverReply(Message& message, std::string& problem) {
    PendingCall call;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(message.id);
        if (it == pending_.end()) {
            if (!invalidated_) problem = "a reply to an unknown call";
            return false;
        }
        call = std::move(it->second);
        pending_.erase(it);
    }
    if (auto why = kindMismatch(call.method->replyArguments, message.arguments)) {
        problem = "a reply to \"" + call.method->selector + "\" with wrong arguments: " + *why;
        // It fails with the other waiting calls when the link ends.
        std::lock_guard lock(mutex_);
        pending_.emplace(message.id, std::move(call));
        return false;
    }
    // The reply handler runs on queue_ while the reader waits, so replies and calls keep their
    // arrival order.
    queue_.sync([&] { runGuarded("a reply handler", description_, [&] { call.reply(std::move(message.arguments)); }); });
    return true;
}

// Ignores a link that is no longer current. A mach service connection that was accepted is
// interrupted: link_ is cleared so the next call reconnects, pending calls fail as interrupted,
// and the interruption handler is copied, so it stays set for later interruptions. Every other
// ending invalidates.
void Connection::linkEnded(const std::shared_ptr<Link>& link, bool peerAccepted) {
    std::shared_ptr<Ending> ending;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_ || link_ != link) return;  // invalidate() has seen to everything
        if (kind_ == Kind::machService && peerAccepted) {
            link_.reset();
            ending = std::make_shared<Ending>();
            ending->description = description_;
            ending->error = interruptedError(description_);
            for (auto& [id, call] : pending_) ending->failedCalls.push_back(std::move(call));
            pending_.clear();
            ending->handler = interruptionHandler_;
        } else {
            // Said in full: without it, a client refused by the service's peer check learns nothing of why.
            if (!peerAccepted)
                log::nslog("xpc: the connection to " + description_ +
                           " is invalid: the peer closed it unaccepted. Most likely its peer check refused this "
                           "process (the service's log names the reason in a line \"xpc: refused peer ...\"; "
                           "see VX_PEER_EXECUTABLE_FOLDERS, VX_PEER_USER_IDS and VX_PEER_GROUP); else it refused the "
                           "connection or ended");
            ending = invalidateLocked();
        }
    }
    // The reader thread that calls this waits until the handlers have run.
    queue_.sync([&] { ending->run(); });
}

}  // namespace platform::xpc
