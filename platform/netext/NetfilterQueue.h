// One netfilter queue (iptables' NFQUEUE target) read by this process through libnetfilter_queue: the
// packets that the kernel holds until this process gives each a verdict.
//
// The queue copies whole packets (up to 64 KiB), takes segmentation offload packets whole, holds at most
// `maxLength` packets in the kernel, and lets packets through when it or this process's socket is full
// (fail-open), so that a slow reader never stops the machine's traffic. Closing it releases the queue; the
// kernel drops what it still held then (TCP sends it again) and, with the rules' bypass flag, lets later
// packets through while nobody reads.
//
// Not safe for concurrent use: one thread reads and gives verdicts. A macOS build has no such thing: the
// NetworkExtension framework hands flows to the provider itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/foundation/Outcome.h"

struct nfgenmsg;
struct nfq_data;
struct nfq_handle;
struct nfq_q_handle;

namespace platform::netext {

class NetfilterQueue {
public:
    struct Packet {
        std::uint32_t id = 0;
        std::uint32_t mark = 0;
        // The user of the local socket that sent it, when the kernel tells (tellsUsers()).
        std::optional<std::uint32_t> user;
        // From the network header on; valid during the handler's call only.
        std::span<const std::uint8_t> bytes;
    };

    enum class ReadResult { handled, drained, failed };

    // Whether some process (this one included) reads the queue in this network namespace now.
    static bool isRead(std::uint16_t number);

    // Binds the queue; the reason when it cannot (no permission, no such kernel support, bound by another
    // process).
    static foundation::Outcome<std::unique_ptr<NetfilterQueue>> open(std::uint16_t number,
                                                                           std::uint32_t maxLength);
    ~NetfilterQueue();
    NetfilterQueue(const NetfilterQueue&) = delete;
    NetfilterQueue& operator=(const NetfilterQueue&) = delete;

    // For poll(): readable when packets wait. The descriptor does not block.
    int descriptor() const;

    // Reads one message from the kernel and calls `handle` for its packet. `drained` when nothing waits;
    // `failed` (with `why`) when the socket is of no more use. Messages lost because the socket was full
    // count as handled: their packets went through (fail-open).
    ReadResult readOne(const std::function<void(const Packet&)>& handle, std::string* why);

    // Whether packets carry the user of the socket that sent them (a kernel of 4.0 or later).
    bool tellsUsers() const { return tellsUsers_; }

    // Drops the packet.
    bool drop(std::uint32_t id);
    // Lets the packet go on, with this mark, past the rest of the table's chain that queued it.
    bool accept(std::uint32_t id, std::uint32_t mark);
    // Sends the packet through the hook's rules again from the start, with this mark.
    bool repeat(std::uint32_t id, std::uint32_t mark);

private:
    NetfilterQueue() = default;
    static int callback(::nfq_q_handle*, ::nfgenmsg*, ::nfq_data* data, void* self);

    nfq_handle* handle_ = nullptr;
    nfq_q_handle* queue_ = nullptr;
    int fd_ = -1;
    bool tellsUsers_ = false;
    const std::function<void(const Packet&)>* current_ = nullptr;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace platform::netext
