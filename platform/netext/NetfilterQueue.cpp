/*
 * Wraps libnetfilter_queue for one queue. open binds and configures the queue and makes its socket
 * non-blocking. readOne pulls one message off the socket and lets the library dispatch it to
 * callback, which builds a Packet for the caller's handler. drop, accept and repeat send the
 * verdict for a packet's id. current_ links readOne to callback only for the length of one
 * dispatch.
 */
#include "platform/netext/NetfilterQueue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnfnetlink/libnfnetlink.h>
}

namespace platform::netext {

namespace {

// A queued packet message: the packet (up to the copy range) and a few hundred bytes of attributes.
constexpr std::size_t kBufferBytes = 0x10000 + 4096;
constexpr unsigned kReceiveBufferBytes = 8u * 1024 * 1024;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

foundation::Outcome<std::unique_ptr<NetfilterQueue>> NetfilterQueue::open(std::uint16_t number,
                                                                                std::uint32_t maxLength) {
    using Opened = foundation::Outcome<std::unique_ptr<NetfilterQueue>>;
    // Owned from the start, so each failure return below destroys the half-made queue, and the
    // destructor releases whatever was already opened.
    std::unique_ptr<NetfilterQueue> q(new NetfilterQueue());
    q->buffer_ = std::make_unique<char[]>(kBufferBytes);
    q->handle_ = nfq_open();
    if (!q->handle_) return Opened::failure(errnoText("cannot open a netfilter queue socket"));
    // callback receives q.get() back as its last argument for every packet of this queue.
    q->queue_ = nfq_create_queue(q->handle_, number, &NetfilterQueue::callback, q.get());
    if (!q->queue_) return Opened::failure(errnoText("cannot bind netfilter queue " + std::to_string(number)));
    if (nfq_set_mode(q->queue_, NFQNL_COPY_PACKET, 0xffff) < 0)
        return Opened::failure(errnoText("cannot make netfilter queue " + std::to_string(number) + " copy packets"));
    if (nfq_set_queue_maxlen(q->queue_, maxLength) < 0)
        return Opened::failure(errnoText("cannot set the length of netfilter queue " + std::to_string(number)));
    const std::uint32_t flags = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO;
    // Passing the same bits as both mask and value switches both flags on and leaves the others as
    // they are.
    if (nfq_set_queue_flags(q->queue_, flags, flags) < 0)
        return Opened::failure(errnoText("cannot make netfilter queue " + std::to_string(number) + " fail open"));
    // A kernel without user reporting refuses this flag. The queue works without it, and
    // tellsUsers_ records the outcome.
    q->tellsUsers_ = nfq_set_queue_flags(q->queue_, NFQA_CFG_F_UID_GID, NFQA_CFG_F_UID_GID) >= 0;
    nfnl_rcvbufsiz(nfq_nfnlh(q->handle_), kReceiveBufferBytes);
    q->fd_ = nfq_fd(q->handle_);
    int fdFlags = ::fcntl(q->fd_, F_GETFL);
    if (fdFlags < 0 || ::fcntl(q->fd_, F_SETFL, fdFlags | O_NONBLOCK) < 0)
        return Opened::failure(errnoText("cannot make the netfilter queue socket non-blocking"));
    ::fcntl(q->fd_, F_SETFD, FD_CLOEXEC);
    return q;
}

bool NetfilterQueue::isRead(std::uint16_t number) {
    // One line per bound queue, its number first.
    std::ifstream table("/proc/net/netfilter/nfnetlink_queue");
    // A file that cannot be opened yields no lines and gives false. A line whose first field is
    // not a number is skipped.
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        unsigned bound = 0;
        if (fields >> bound && bound == number) return true;
    }
    return false;
}

NetfilterQueue::~NetfilterQueue() {
    if (queue_) nfq_destroy_queue(queue_);
    if (handle_) nfq_close(handle_);
}

int NetfilterQueue::descriptor() const { return fd_; }

int NetfilterQueue::callback(::nfq_q_handle*, ::nfgenmsg*, ::nfq_data* data, void* self) {
    auto* q = static_cast<NetfilterQueue*>(self);
    nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    // Without current_, the message arrived outside readOne with no handler to take it, so it is
    // passed over with no verdict given here.
    if (!header || !q->current_) return 0;
    unsigned char* payload = nullptr;
    int length = nfq_get_payload(data, &payload);
    Packet packet;
    // The id arrives in network order and is turned to host order, the form the verdict methods
    // below take.
    packet.id = ntohl(header->packet_id);
    packet.mark = nfq_get_nfmark(data);
    std::uint32_t user = 0;
    if (nfq_get_uid(data, &user)) packet.user = user;
    // A packet without a payload still reaches the handler, with empty bytes, so it can still be
    // given a verdict.
    if (length > 0 && payload) packet.bytes = std::span(payload, static_cast<std::size_t>(length));
    (*q->current_)(packet);
    return 0;
}

NetfilterQueue::ReadResult NetfilterQueue::readOne(const std::function<void(const Packet&)>& handle,
                                                   std::string* why) {
    ssize_t n = ::recv(fd_, buffer_.get(), kBufferBytes, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::drained;
        if (errno == EINTR || errno == ENOBUFS) return ReadResult::handled;
        if (why) *why = errnoText("cannot read the netfilter queue");
        return ReadResult::failed;
    }
    // nfq_handle_packet calls callback before it returns, and callback finds the handler through
    // current_. Clearing it afterwards keeps any later dispatch from reaching a handler whose
    // reference has gone.
    current_ = &handle;
    nfq_handle_packet(handle_, buffer_.get(), static_cast<int>(n));
    current_ = nullptr;
    return ReadResult::handled;
}

bool NetfilterQueue::drop(std::uint32_t id) { return nfq_set_verdict(queue_, id, NF_DROP, 0, nullptr) >= 0; }

bool NetfilterQueue::accept(std::uint32_t id, std::uint32_t mark) {
    // nfq_set_verdict2 also sets the packet's mark, which rules that see the packet afterwards can
    // match.
    return nfq_set_verdict2(queue_, id, NF_ACCEPT, mark, 0, nullptr) >= 0;
}

bool NetfilterQueue::repeat(std::uint32_t id, std::uint32_t mark) {
    return nfq_set_verdict2(queue_, id, NF_REPEAT, mark, 0, nullptr) >= 0;
}

}  // namespace platform::netext
