// Test support: peers that attack an XPC service with frames, over raw connections to its socket file: each
// announces a frame of some length, sends part of it and holds the connection, as a hostile local peer would
// to make the service hold memory for messages that never complete.
#pragma once

#include <cstddef>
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

}  // namespace platform::testing
