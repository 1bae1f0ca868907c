// Test support: the two ends of real TCP connections on loopback, DNS servers and their clients, and DNS
// answers delivered the way the machine receives them, for tests of the kernel flow source in a network
// namespace of their own (NetworkNamespace.h).
//
// TcpListener and DnsServer serve on a thread of their own; every member is safe from any thread. The
// functions block their caller, never longer than their time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/Packets.h"
#include "platform/testing/ServingThread.h"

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
    void run(int stop);

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string reply_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> received_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    ServingThread serving_;
};

struct TcpExchange {
    bool connected = false;
    std::optional<std::string> reply;  // what came back before the peer closed or the time-out
    int error = 0;                     // errno of the failure: ECONNRESET for a reset connection
    std::uint16_t localPort = 0;
    std::chrono::steady_clock::time_point sentAt;  // just before the bytes were sent
    bool dataInSyn = false;                        // exchangeFastOpen: the SYN carried the bytes
};

// Connects to the address and port, sends the bytes and reads the reply (up to its end or 64 KiB).
TcpExchange exchange(const std::string& address, std::uint16_t port, const std::string& bytes,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The same with the bytes sent in one write each, without delay (TCP_NODELAY), from `socket` when it is a
// TCP socket of the address's family (such as one of socketsOfUser(); the exchange closes it) or else from
// a new socket of this process.
TcpExchange exchangeWrites(const std::string& address, std::uint16_t port, const std::vector<std::string>& writes,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20), int socket = -1);

// The same with the bytes sent in the SYN (TCP Fast Open), which needs the namespace's net.ipv4.tcp_fastopen
// to let both ends use it without a cookie (0x607).
TcpExchange exchangeFastOpen(const std::string& address, std::uint16_t port, const std::string& bytes,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A DNS server on UDP port 53 of a local address. It answers each A or AAAA query for a name of its table
// with the table's records, and any other with no records; or, made with an upstream server, it asks that
// server from a socket of its own and relays the answer, as a local caching resolver does on a miss.
class DnsServer {
public:
    using Records = std::map<std::string, std::vector<DnsRecord>>;  // names in lower case

    DnsServer(const std::string& address, Records records);
    DnsServer(const std::string& address, const std::string& upstream);
    ~DnsServer();
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    // Queries answered so far.
    std::size_t answered() const { return answered_; }

private:
    void start(const std::string& address);
    void run(int stop);
    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& query);

    int fd_ = -1;
    Records records_;
    std::string upstream_;
    std::atomic<std::size_t> answered_{0};
    ServingThread serving_;
};

// Asks the server on port 53 of `server` for the A (or AAAA) records of `name` over UDP, from `socket` when
// it is a UDP socket of the server's family (such as one of socketsOfUser(); the call closes it) or else
// from a new socket of this process, and returns the addresses of the answer once it came; none when no
// answer came within the time-out.
std::optional<std::vector<std::string>> askDns(const std::string& server, const std::string& name,
                                               DnsRecord::Type type = DnsRecord::Type::a, int socket = -1,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends the DNS message over UDP from port 53 of `address` ("127.0.0.1" or "::1") to a socket of this
// process there, and returns once that socket has received it: the machine has then received the answer,
// as a resolver's client would.
void deliverDnsAnswer(const std::vector<std::uint8_t>& message, const std::string& address = "127.0.0.1");

}  // namespace platform::testing
