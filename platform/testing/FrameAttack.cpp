/*
 * Runs each frame attack against a service's socket and checks that the service holds up.
 * frameAttacks lists the attacks. FrameAttacker opens the attack's connections one at a time,
 * sends each a length header and part of the body, and waits until the service has read those
 * bytes or closed the connection, recording which. expectFrameAttacksHeld compares the service's
 * resident memory before and during an attacker's life, checks the closures and the log line, and
 * has clients served. Once the attacker's scope ends it checks that memory comes back near the
 * baseline.
 */
#include "platform/testing/FrameAttack.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>

#include <gtest/gtest.h>
#include <stdexcept>

#include "platform/testing/ProcessUsage.h"
#include "platform/testing/WaitUntil.h"

namespace platform::testing {

namespace {

constexpr std::size_t kMiBBytes = 1024 * 1024;

// Encodes the length in four bytes, least significant first, keeping only its low 32 bits; 16 MiB
// (0x01000000) becomes the bytes 0, 0, 0, 1.
std::string header(std::size_t length) {
    return {static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
            static_cast<char>(length >> 24)};
}

}  // namespace

// In total the first attack sends 60 × 5 = 300 body bytes and the second 5 × 15 MiB = 75 MiB;
// expectFrameAttacksHeld uses that total to decide whether a closure is expected.
std::vector<FrameAttack> frameAttacks() {
    return {
        {"60 connections announce the largest frame (16 MiB) and send 5 bytes of it", 60, 16 * kMiBBytes, 5},
        {"5 connections send 15 MiB of the largest frame: past the memory for unfinished messages", 5, 16 * kMiBBytes,
         15 * kMiBBytes},
    };
}

struct FrameAttacker::Connection {
    int fd = -1;
    bool closedByPeer = false;

    // Each Connection owns its descriptor, so connections already made are closed when a later
    // connect throws or when the attacker goes.
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }

    // Whether the peer has closed: its end reads as the end of the stream or fails.
    bool peerClosed() {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;  // the acceptance, nothing else
            // Zero is the end of the stream, and EAGAIN or EWOULDBLOCK means the queue is drained
            // with the connection still open; any other error counts as closed.
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    // Bytes sent that the peer has not read yet.
    long unread() const {
        int n = 0;
        // SIOCOUTQ reports what still sits in this socket's send queue; a failed ioctl gives -1,
        // which never satisfies the wait for zero.
        return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
    }
};

FrameAttacker::FrameAttacker(const std::string& socketPath, const FrameAttack& attack) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so a path shorter than sun_path keeps a terminating zero byte.
    if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    // Built once and sent whole on every connection: the header announces attack.announced bytes,
    // and the body carries attack.sent bytes of value 2.
    const std::string bytes = header(attack.announced) + std::string(attack.sent, '\x02');
    for (int i = 0; i < attack.connections; ++i) {
        auto c = std::make_unique<Connection>();
        c->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c->fd < 0 || ::connect(c->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to " + socketPath + ": " + std::strerror(errno));
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // A blocking send: for the 15 MiB body it returns only as the service reads, and
            // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
            ssize_t n = ::send(c->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // closed by the service
            sent += static_cast<std::size_t>(n);
        }
        // Taken whole, or closed: the service has seen all that this connection will send.
        if (!waitUntil([&] { return c->peerClosed() || c->unread() == 0; }))
            throw std::runtime_error("the service neither took a connection's bytes nor closed it");
        // Checked again after the wait, since the wait may have ended on an empty queue with the
        // connection still open.
        c->closedByPeer = c->peerClosed();
        connections_.push_back(std::move(c));
    }
}

FrameAttacker::~FrameAttacker() = default;

int FrameAttacker::closedByTheService() const {
    int n = 0;
    for (const auto& c : connections_) n += c->closedByPeer;
    return n;
}

void expectFrameAttacksHeld(const std::string& socketPath, const AttackedService& service) {
    for (const FrameAttack& attack : frameAttacks()) {
        SCOPED_TRACE(attack.name);
        // Taken before the attacker exists; the inner scope below destroys the attacker, closing
        // every connection, before the after figures are taken.
        const ProcessUsage baseline = processUsage(service.pid).value();
        {
            FrameAttacker attacker(socketPath, attack);
            const ProcessUsage during = processUsage(service.pid).value();
            std::cout << "[ figures  ] " << attack.name << ": before " << baseline.describe() << "; during "
                      << during.describe() << std::endl;
            // Memory follows what arrived, and all unfinished messages together stay within 64 MiB.
            const long arrived = static_cast<long>(attack.connections * attack.sent / 1024);
            EXPECT_LE(during.residentKiB - baseline.residentKiB, std::min(arrived * 2, 64 * MiB) + 16 * MiB);

            // Only the second attack passes the budget, with 75 MiB against 64 MiB, so exactly one
            // closure is expected there and none for the first.
            const bool pastTheBudget = attack.connections * attack.sent > 64u * 1024 * 1024;
            EXPECT_EQ(attacker.closedByTheService(), pastTheBudget ? 1 : 0);
            if (pastTheBudget) {
                EXPECT_TRUE(service.logged("xpc: closed the connection to pid ",
                                           ": its unfinished message of 16777216 bytes would take the memory that "
                                           "all connections may hold for unfinished messages past 64 MiB"));
            }
            service.expectServed("during, an earlier client");
            service.expectNewcomerServed();
        }
        // Back near the baseline once the attackers are gone.
        std::optional<ProcessUsage> after;
        EXPECT_TRUE(comesBackNear(service.pid, baseline, {2, 2, 16 * MiB}, after));
        if (after) std::cout << "[ figures  ] " << attack.name << ": after " << after->describe() << std::endl;
        service.expectServed("after");
        service.expectAfterwards();
    }
}

}  // namespace platform::testing
