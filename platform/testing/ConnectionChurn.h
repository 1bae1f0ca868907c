// Test support: clients that connect to an XPC service's socket file and leave without asking for anything
// (no connect-back, no call), many at a time, as a client that starts over and over, or one that means harm,
// would: each waits for the service's acceptance, so that the service has registered it, and is then closed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace platform::testing {

// Opens `total` connections to the socket at `socketPath`, `atOnce` of them open together: a group is
// opened, each waits for its acceptance, and the group is closed before the next opens. Throws
// std::runtime_error when a connection cannot be made or is not accepted within 20 seconds.
void churnConnections(const std::string& socketPath, int total, int atOnce);

// The same on a thread of its own, while `meanwhile` runs on the calling thread again and again, at least
// once, until the connections are done; returns how often it ran, and throws what the churn threw.
int churnConnectionsWhile(const std::string& socketPath, int total, int atOnce,
                          const std::function<void()>& meanwhile);

// What the churn test needs of the service: every check records its own failures.
struct ChurnedService {
    pid_t pid;
    std::function<void(const std::string& when)> expectServed;  // a client that stays is served
    std::function<long()> staleClientLines;  // how many "Seems client proxy no longer exists" lines so far
    std::function<bool()> running;
};

// 4 x 5,000 connections, 100 open at a time, that never ask for the connection back, while a client is
// served: afterwards the service's threads and descriptors are back, its memory stays where the first round
// left it, and a broadcast finds no client proxy of a connection that is gone. Prints the figures.
void expectChurnLeavesNothingBehind(const std::string& socketPath, const ChurnedService& service);

}  // namespace platform::testing
