// Stands in for NSURLSession data tasks with completion handlers.
//
// A Session runs HTTP GET requests over libcurl. startDataTask() returns at once; the transfer runs on the
// session's worker thread, which drives all of the session's requests together (one curl multi handle), and
// the completion runs afterwards on the session's callback thread: one serial thread per session, like the
// serial delegate queue of an NSURLSession. A slow completion holds up later completions, never transfers.
//
// Threading contract: every member may be called from any thread at once. Threads start with the first
// request; no signal handler is installed and nothing here ends the process. Destroying the session (when
// the last shared_ptr goes) cancels what is still in flight, runs those completions with a cancellation error,
// and joins the threads; when the last reference drops on the callback thread itself, that thread is left to
// finish the remaining completions on its own instead of joining itself.
//
// A macOS build maps Session to NSURLSession (default configuration, serial delegate queue), startDataTask
// to dataTaskWithRequest:completionHandler: plus resume, and runOnCallbackThread to delegateQueue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/Request.h"
#include "platform/http/TransportError.h"

namespace platform::http {

// The answer bytes, as NSData: any bytes, not necessarily text.
using Data = std::string;

// Runs exactly once per request, on the session's callback thread. An HTTP answer of any status gives its
// bytes (possibly empty) and its status and no error; a transport failure (refused, TLS, DNS, time-out,
// cancellation) gives no bytes, no status and an error.
using Completion =
    std::function<void(std::optional<Data> data, std::optional<int> status, std::optional<TransportError> error)>;

struct SessionConfiguration {
    // PEM file of the certificate authorities that servers must chain to; empty: the system store.
    // Peer and host name are verified either way.
    std::string caFile;
    // An answer larger than this fails with dataLengthExceedsMaximum, so that a hostile server cannot fill
    // the memory of the process.
    std::size_t maximumAnswerBytes = 32u * 1024 * 1024;
    // The mark put on every socket of the session (SO_MARK), by which the kernel flow source knows the
    // filter's own traffic and never holds it for the filter itself. Needs CAP_NET_ADMIN; without it the
    // sockets go unmarked (logged once).
    std::optional<std::uint32_t> socketMark;

    // NSURLSessionConfiguration.defaultSessionConfiguration, with the installation's CA file and own-traffic
    // socket mark.
    static SessionConfiguration defaultConfiguration();
};

class Session {
    struct Passkey {};

public:
    static std::shared_ptr<Session> make(SessionConfiguration configuration = SessionConfiguration::defaultConfiguration());

    Session(Passkey, SessionConfiguration configuration);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the request and returns at once; the completion runs later on the callback thread.
    void startDataTask(Request request, Completion completion);

    // Queues a block behind the completions already waiting, on the callback thread.
    void runOnCallbackThread(std::function<void()> block);

    const SessionConfiguration& configuration() const { return configuration_; }

private:
    struct Core;
    void startThreads();

    const SessionConfiguration configuration_;
    std::shared_ptr<Core> core_;
};

}  // namespace platform::http
