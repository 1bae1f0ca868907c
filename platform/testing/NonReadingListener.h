// Test support: a client's connect-back listener that accepts a service's connections back and then never
// reads from them, as a client whose process hangs (or one that means harm) leaves them: whatever the
// service sends piles up in the socket until the service gives up on it.
//
// Threading: it accepts on a thread of its own; every member is safe from any thread. Everything it opened
// is closed when it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/Endpoint.h"

namespace platform::testing {

class NonReadingListener {
public:
    NonReadingListener();
    ~NonReadingListener();
    NonReadingListener(const NonReadingListener&) = delete;
    NonReadingListener& operator=(const NonReadingListener&) = delete;

    // What a client sends with "connectBack:reply:".
    xpc::Endpoint endpoint() const { return xpc::Endpoint(name_); }

    // Waits until this many connections back have been accepted (and each sent its acceptance).
    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // How many of them the service has closed or shut down meanwhile.
    std::size_t closedByTheService() const;
    // The whole messages that wait unread on all of them (looked at, never taken).
    std::size_t messagesWaiting() const;

private:
    void accept();

    const std::string name_;
    int listener_ = -1;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<int> connections_;
};

}  // namespace platform::testing
