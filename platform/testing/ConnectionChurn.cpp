/*
 * Loads a service's Unix socket with short-lived connections and checks that it recovers
 * afterwards. A Group holds one batch of connected sockets and closes them all when it goes out of
 * scope. churnConnections opens batches of atOnce connections, waits until each has read the
 * service's encoded acceptance, and closes the batch before opening the next.
 * churnConnectionsWhile runs that churn on a second thread while repeating a caller's check on the
 * calling thread. expectChurnLeavesNothingBehind runs several rounds of it and compares the
 * service's process usage and stale-client log lines with a baseline taken first.
 */
#include "platform/testing/ConnectionChurn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <iostream>
#include <optional>

#include "platform/testing/ProcessUsage.h"
#include "platform/testing/WaitUntil.h"
#include "platform/xpc/WireFormat.h"

namespace platform::testing {

namespace {

class Group {
public:
    // Closes every descriptor opened, including one whose connect failed.
    ~Group() {
        for (int fd : fds_) ::close(fd);
    }
    void open(const sockaddr_un& address) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(std::string("no socket: ") + std::strerror(errno));
        // Stored before connecting, so a connect that throws still leaves its socket to the
        // destructor.
        fds_.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
    }
    // Every connection has read the service's acceptance.
    void waitForAcceptances() {
        const std::string accepted = xpc::detail::encodeAccepted();
        // A single 20-second deadline covers the whole group, not each connection.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int fd : fds_) {
            std::string got;
            while (got.size() < accepted.size()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
                pollfd p{fd, POLLIN, 0};
                // A poll that returns 0 has timed out; a deadline already past is caught before
                // polling.
                if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0)
                    throw std::runtime_error("a connection was not accepted in time");
                char buffer[16];
                // Never reads past the acceptance's length, so no byte of a later message is
                // consumed. For example, with a 20-byte acceptance and 16 bytes read, the next
                // recv asks for 4.
                ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, accepted.size() - got.size()), 0);
                if (n <= 0) throw std::runtime_error("the service closed a connection before accepting it");
                got.append(buffer, static_cast<std::size_t>(n));
            }
            // The bytes must match the acceptance exactly, not just in length.
            if (got != accepted) throw std::runtime_error("a connection's first message was no acceptance");
        }
    }

private:
    std::vector<int> fds_;
};

}  // namespace

void churnConnections(const std::string& socketPath, int total, int atOnce) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    // No NUL is copied: the zeroed address supplies it, and the size check above leaves at least
    // one zero byte.
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    // opened advances in the inner loop; a total of 250 with atOnce 100 gives batches of 100, 100
    // and 50.
    for (int opened = 0; opened < total;) {
        // Destroyed at the end of each pass, closing the batch before the next one opens.
        Group group;
        for (int i = 0; i < atOnce && opened < total; ++i, ++opened) group.open(address);
        group.waitForAcceptances();
    }
}

int churnConnectionsWhile(const std::string& socketPath, int total, int atOnce,
                          const std::function<void()>& meanwhile) {
    // failure is written by the churn thread and read only after join(), which makes the write
    // visible; done is atomic because it is polled while that thread runs.
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread churn([&] {
        try {
            churnConnections(socketPath, total, atOnce);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    int runs = 0;
    try {
        // The do-while runs meanwhile at least once, even when the churn finishes at once.
        do {
            meanwhile();
            ++runs;
        } while (!done);
    } catch (...) {
        // Joins before rethrowing, because destroying a joinable std::thread terminates the
        // process.
        churn.join();
        throw;
    }
    churn.join();
    if (failure) std::rethrow_exception(failure);
    return runs;
}

void expectChurnLeavesNothingBehind(const std::string& socketPath, const ChurnedService& service) {
    // 4 rounds of 5,000 connections each, 100 open at a time.
    constexpr int kRounds = 4, kConnections = 5000, kAtOnce = 100;
    // value() throws when no usage can be read for the pid, so the test stops before any round.
    const ProcessUsage baseline = processUsage(service.pid).value();
    std::cout << "[ figures  ] before the connections: " << baseline.describe() << std::endl;

    std::optional<ProcessUsage> afterFirstRound;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        try {
            // Each round's churn runs alongside a served client, so a service stalled by the churn
            // fails during the round.
            churnConnectionsWhile(socketPath, kConnections, kAtOnce, [&] { service.expectServed("during"); });
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            // A churn failure is recorded, and the remaining rounds and checks are skipped.
            return;
        }
        // Every connection has ended in the service once its descriptors are back.
        std::optional<ProcessUsage> after;
        EXPECT_TRUE(comesBackNear(service.pid, baseline, {std::nullopt, 0, std::nullopt}, after));
        if (after) std::cout << "[ figures  ] after round " << round << ": " << after->describe() << std::endl;
        // The first round's usage is the reference for the memory bound checked after all rounds.
        if (round == 1) afterFirstRound = after;
    }

    // Broadcasts now find the one client alone. A connection's end reaches the registry a moment after its
    // descriptor has gone, so the first broadcasts may still meet the last of them; one that stays fails here.
    EXPECT_TRUE(waitUntil([&] {
        // Repeats until a broadcast adds no stale-client line, that is, until the registry has
        // caught up.
        const long earlier = service.staleClientLines();
        service.expectServed("settling");
        return service.staleClientLines() == earlier;
    }));
    const long before = service.staleClientLines();
    // Two more broadcasts must add no stale line at all.
    service.expectServed("after");
    service.expectServed("after, once more");
    EXPECT_EQ(service.staleClientLines(), before);

    // Threads and descriptors are back. Memory is where the first round left it: the allocator keeps some
    // for the threads that served the first thousands of connections, and nothing grows with their number.
    std::optional<ProcessUsage> after;
    EXPECT_TRUE(comesBackNear(service.pid, baseline, {2, 0, std::nullopt}, after));
    ASSERT_TRUE(after && afterFirstRound);
    std::cout << "[ figures  ] after the connections: " << after->describe() << std::endl;
    // Resident memory may exceed the first round's by 4 MiB and the baseline by 24 MiB, counted in
    // the same units as residentKiB.
    EXPECT_LE(after->residentKiB, afterFirstRound->residentKiB + 4 * MiB) << afterFirstRound->describe();
    EXPECT_LE(after->residentKiB, baseline.residentKiB + 24 * MiB) << baseline.describe();
    EXPECT_TRUE(service.running());
}

}  // namespace platform::testing
