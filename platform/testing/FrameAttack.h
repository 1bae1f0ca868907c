// Test support: peers that attack an XPC service with frames, over raw connections to its socket file: each
// announces a frame of some length, sends part of it and holds the connection, as a hostile local peer would
// to make the service hold memory for messages that never complete.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::testing {

struct FrameAttack {
    const char* name;
    int connections;
    std::size_t announced;  // the body length each frame header announces
    std::size_t sent;       // the bytes of that body each connection sends
};

// The attacks on frame memory: many headers of the largest frame with a few bytes each, and unfinished
// frames that together pass the memory a process gives to unfinished messages (its last connection is
// closed by the service).
std::vector<FrameAttack> frameAttacks();

// Opens the attack's connections one after another; each sends its bytes and waits until the service has
// taken them (or closed the connection) before the next starts. Closes them all when it goes.
class FrameAttacker {
public:
    FrameAttacker(const std::string& socketPath, const FrameAttack& attack);
    ~FrameAttacker();
    FrameAttacker(const FrameAttacker&) = delete;
    FrameAttacker& operator=(const FrameAttacker&) = delete;

    int connected() const { return static_cast<int>(connections_.size()); }
    // The connections that the service closed; each was sent what the attack sends, as far as it took it.
    int closedByTheService() const;

private:
    struct Connection;
    std::vector<std::unique_ptr<Connection>> connections_;
};

// What the frame-attack test needs of the service under attack; every check records its own failures.
struct AttackedService {
    pid_t pid;
    std::function<void(const std::string& when)> expectServed;  // the client that came before the attack
    std::function<void()> expectNewcomerServed;                 // a client that comes during it, then leaves
    // Waits for a line of the service that starts so and holds this.
    std::function<bool(const std::string& starts, const std::string& holds)> logged;
    std::function<void()> expectAfterwards;                     // more that must hold after each attack
};

// Every attack of frameAttacks() against the service's socket: its memory follows what arrived within the
// bound for unfinished messages, the one peer past that bound is closed with a log line, clients are served
// during and after, and the service comes back near its baseline. Prints the figures.
void expectFrameAttacksHeld(const std::string& socketPath, const AttackedService& service);

}  // namespace platform::testing
