// One netfilter log group (iptables' NFLOG target) read by this process: copies of packets that the
// kernel sends on their way without waiting for anyone, here the DNS answers that the machine receives.
//
// Spoken over a netlink socket of its own (nfnetlink_log), whole packets up to 64 KiB, each sent at once.
// Copies that arrive while the socket is full are lost; the packets themselves are never held.
//
// Not safe for concurrent use: one thread reads. A macOS build has no such thing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/Outcome.h"

namespace platform::netext {

class NetfilterLog {
public:
    enum class ReadResult { handled, drained, failed };

    struct Packet {
        // From the network header on; valid during the handler's call only.
        std::span<const std::uint8_t> bytes;
        // Logged on its way out of this machine (OUTPUT), not on its way in (INPUT).
        bool outbound = false;
        // The user of the local socket that sent it, when a local socket did.
        std::optional<std::uint32_t> user;
    };

    // Binds the group; the reason when it cannot.
    static foundation::Outcome<std::unique_ptr<NetfilterLog>> open(std::uint16_t group);
    ~NetfilterLog();
    NetfilterLog(const NetfilterLog&) = delete;
    NetfilterLog& operator=(const NetfilterLog&) = delete;

    // For poll(); does not block.
    int descriptor() const { return fd_; }

    // Reads one datagram of copies and calls `handle` with each packet.
    ReadResult readOne(const std::function<void(const Packet&)>& handle, std::string* why);

private:
    explicit NetfilterLog(int fd) : fd_(fd) {}
    bool configure(std::uint16_t group, std::uint16_t attribute, const void* value, std::size_t size,
                   std::string* why);

    int fd_ = -1;
    std::uint32_t sequence_ = 0;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace platform::netext
