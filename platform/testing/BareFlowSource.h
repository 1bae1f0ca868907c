// Test support: the floor of a flow source exchange. A Unix-socket server that speaks the flow source's
// framing (platform/netext/FlowSourceMessage.h) and nothing more: every request is answered "allow", with
// its request id when it carried one, without being decoded or judged; the answers to what one read brought
// go out in one write, on a thread per connection, as the provider host does. A benchmark runs the same
// client against it to learn what the socket and the client cost alone.
//
// The destructor stops listening, closes every connection and joins every thread.
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace platform::testing {

class BareFlowSource {
public:
    // Listens at `socketPath` (a file there is replaced). Throws std::runtime_error when it cannot.
    explicit BareFlowSource(std::string socketPath);
    ~BareFlowSource();
    BareFlowSource(const BareFlowSource&) = delete;
    BareFlowSource& operator=(const BareFlowSource&) = delete;

    const std::string& socketPath() const { return socketPath_; }

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
    };
    void accept();

    std::string socketPath_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread acceptThread_;
    std::mutex mutex_;
    std::list<Connection> connections_;
};

}  // namespace platform::testing
