// Test support: the two ends of real TCP connections on loopback, and DNS answers delivered the way the
// machine receives them, for tests of the kernel flow source in a network namespace of their own
// (NetworkNamespace.h).
//
// TcpListener accepts on a thread of its own and answers each connection's first bytes with its reply;
// every member is safe from any thread. The functions block their caller, never longer than their time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

class TcpListener {
public:
    // Listens on the address ("127.0.0.1", "::1", any local address) at a port of the kernel's choosing.
    // Throws std::runtime_error when it cannot.
    explicit TcpListener(const std::string& address, std::string reply = "reply");
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    std::uint16_t port() const { return port_; }

    // The first bytes of each connection that sent some, in the order they came, and when they came.
    std::vector<std::string> received() const;
    std::vector<std::chrono::steady_clock::time_point> arrivals() const;
    // Waits until `count` connections have sent their first bytes.
    bool waitForReceived(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

private:
    void run();

    int fd_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
    std::string reply_;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> received_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

struct TcpExchange {
    bool connected = false;
    std::optional<std::string> reply;  // what came back before the peer closed or the time-out
    int error = 0;                     // errno of the failure: ECONNRESET for a reset connection
    std::uint16_t localPort = 0;
    std::chrono::steady_clock::time_point sentAt;  // just before the bytes were sent
};

// Connects to the address and port, sends the bytes and reads the reply (up to its end or 64 KiB).
TcpExchange exchange(const std::string& address, std::uint16_t port, const std::string& bytes,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sends the DNS message over UDP from port 53 of `address` ("127.0.0.1" or "::1") to a socket of this
// process there, and returns once that socket has received it: the machine has then received the answer,
// as a resolver's client would.
void deliverDnsAnswer(const std::vector<std::uint8_t>& message, const std::string& address = "127.0.0.1");

}  // namespace platform::testing
