/*
 * Reads copies of packets from one netfilter log group over a raw netlink socket. open makes the
 * socket, then configures the group with three acknowledged requests: bind, copy whole packets,
 * and send each copy at once. configure builds each request by hand and waits for the kernel's
 * answer carrying the same sequence number. readOne then takes one datagram per call. buffer_
 * serves both, so a packet's bytes last only until the next receive.
 */
#include "platform/netext/NetfilterLog.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace platform::netext {

namespace {

// Room for one packet copied up to the 0xffff-byte copy range set in open, plus the netlink
// headers and attributes around it.
constexpr std::size_t kBufferBytes = 0x10000 + 4096;
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

std::string errnoText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::uint16_t logMessage(std::uint16_t type) { return static_cast<std::uint16_t>(NFNL_SUBSYS_ULOG << 8 | type); }

// Calls `each` with every whole netlink message in the datagram.
template <typename Each>
void forEachMessage(const std::uint8_t* data, std::size_t size, Each each) {
    std::size_t offset = 0;
    // A message header must fit in what is left. A length shorter than its own header, or longer
    // than the rest, ends the walk, since no later message boundary can be found after it.
    while (size - offset >= sizeof(nlmsghdr)) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(data + offset);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - offset) return;
        if (!each(h)) return;
        // Messages start on 4-byte boundaries: after a 34-byte message the next starts at offset
        // 36. The last one's padding may reach past the datagram's end, and the check below stops
        // the loop before size - offset would wrap around.
        offset += NLMSG_ALIGN(h->nlmsg_len);
        if (offset > size) return;
    }
}

}  // namespace

foundation::Outcome<std::unique_ptr<NetfilterLog>> NetfilterLog::open(std::uint16_t group) {
    using Opened = foundation::Outcome<std::unique_ptr<NetfilterLog>>;
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
    if (fd < 0) return Opened::failure(errnoText("cannot open a netfilter log socket", errno));
    // Owned from here on. Every failure return below destroys it, and the destructor closes the
    // socket.
    std::unique_ptr<NetfilterLog> log(new NetfilterLog(fd));
    log->buffer_.resize(kBufferBytes);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Opened::failure(errnoText("cannot bind a netfilter log socket", errno));
    int size = kReceiveBufferBytes;
    // SO_RCVBUFFORCE goes past the system's limit but needs CAP_NET_ADMIN. When it is refused,
    // SO_RCVBUF asks for the same size, which the kernel caps. Neither failure stops the opening;
    // a smaller buffer only loses copies sooner.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    std::string why;
    nfulnl_msg_config_cmd bind{NFULNL_CFG_CMD_BIND};
    if (!log->configure(group, NFULA_CFG_CMD, &bind, sizeof bind, &why))
        return Opened::failure("cannot bind netfilter log group " + std::to_string(group) + ": " + why);
    nfulnl_msg_config_mode mode{};
    mode.copy_range = htonl(0xffff);
    mode.copy_mode = NFULNL_COPY_PACKET;
    if (!log->configure(group, NFULA_CFG_MODE, &mode, sizeof mode, &why))
        return Opened::failure("cannot make netfilter log group " + std::to_string(group) + " copy packets: " + why);
    // Each copy goes out at once, not gathered with later ones: an application connects right after its answer.
    std::uint32_t one = htonl(1);
    if (!log->configure(group, NFULA_CFG_QTHRESH, &one, sizeof one, &why))
        return Opened::failure("cannot make netfilter log group " + std::to_string(group) + " send at once: " + why);
    return log;
}

NetfilterLog::~NetfilterLog() { ::close(fd_); }

// Sends one configuration attribute and waits for the kernel's acknowledgement.
bool NetfilterLog::configure(std::uint16_t group, std::uint16_t attribute, const void* value, std::size_t size,
                             std::string* why) {
    // A request is one header, the nfgenmsg and one attribute. For the 4-byte threshold that is 16
    // + 4 + 8 = 28 bytes, well inside 128, and the zeroing keeps the padding at zero.
    alignas(nlmsghdr) std::uint8_t message[128] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(message);
    auto* generic = reinterpret_cast<nfgenmsg*>(message + NLMSG_HDRLEN);
    auto* attr = reinterpret_cast<nlattr*>(message + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
    attr->nla_type = attribute;
    attr->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
    std::memcpy(reinterpret_cast<std::uint8_t*>(attr) + NLA_HDRLEN, value, size);
    header->nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)) +
                                                   NLA_ALIGN(attr->nla_len));
    header->nlmsg_type = logMessage(NFULNL_MSG_CONFIG);
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    // Each request gets a new sequence number, so an acknowledgement left from an earlier request
    // is never taken as this one's answer.
    header->nlmsg_seq = ++sequence_;
    generic->nfgen_family = AF_UNSPEC;
    generic->version = NFNETLINK_V0;
    generic->res_id = htons(group);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, message, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        *why = std::strerror(errno);
        return false;
    }
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // Each wait lasts up to five seconds. A signal restarts the wait; a timeout or a poll
        // error ends the request as unanswered.
        int ready = ::poll(&p, 1, 5000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            *why = "the kernel did not answer";
            return false;
        }
        ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n < 0) {
            // On this non-blocking socket, EAGAIN can follow a readable poll. Both it and a signal
            // go back to poll.
            if (errno == EINTR || errno == EAGAIN) continue;
            *why = std::strerror(errno);
            return false;
        }
        std::optional<int> answer;
        forEachMessage(buffer_.data(), static_cast<std::size_t>(n), [&](const nlmsghdr* h) {
            // Packet copies and other messages in the same datagram are passed over. The walk
            // stops at the first error message carrying this request's sequence number.
            if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq != sequence_) return true;
            // The kernel puts a negative errno in nlmsgerr.error, or 0 for a plain
            // acknowledgement, and the sign is flipped for strerror. An error message too short to
            // hold nlmsgerr counts as EPROTO.
            answer = h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))
                         ? EPROTO
                         : -reinterpret_cast<const nlmsgerr*>(reinterpret_cast<const std::uint8_t*>(h) +
                                                              NLMSG_HDRLEN)->error;
            return false;
        });
        if (!answer) continue;
        if (*answer == 0) return true;
        *why = std::strerror(*answer);
        return false;
    }
}

NetfilterLog::ReadResult NetfilterLog::readOne(const std::function<void(const Packet&)>& handle, std::string* why) {
    ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::drained;
        // ENOBUFS means the kernel dropped copies because the socket was full. The socket still
        // works, so the call counts as handled and reading goes on without the lost copies.
        if (errno == EINTR || errno == ENOBUFS) return ReadResult::handled;
        if (why) *why = errnoText("cannot read the netfilter log", errno);
        return ReadResult::failed;
    }
    forEachMessage(buffer_.data(), static_cast<std::size_t>(n), [&](const nlmsghdr* h) {
        std::size_t offset = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
        // Only packet messages whose header and nfgenmsg fit are read; their attributes start
        // right after those.
        if (h->nlmsg_type != logMessage(NFULNL_MSG_PACKET) || h->nlmsg_len < offset) return true;
        auto* base = reinterpret_cast<const std::uint8_t*>(h);
        Packet packet;
        bool hasPayload = false;
        while (offset + NLA_HDRLEN <= h->nlmsg_len) {
            const auto* attr = reinterpret_cast<const nlattr*>(base + offset);
            // An attribute claiming less than its own header, or running past the message, ends
            // the parsing of that message; what was already read is kept.
            if (attr->nla_len < NLA_HDRLEN || offset + attr->nla_len > h->nlmsg_len) break;
            const std::uint8_t* value = base + offset + NLA_HDRLEN;
            const std::size_t size = attr->nla_len - NLA_HDRLEN;
            switch (attr->nla_type & NLA_TYPE_MASK) {
                case NFULA_PAYLOAD:
                    packet.bytes = std::span(value, size);
                    hasPayload = true;
                    break;
                case NFULA_PACKET_HDR:
                    // hook is a single byte, so byte order does not apply. Copies logged at
                    // LOCAL_OUT count as outbound; all others count as inbound.
                    if (size >= sizeof(nfulnl_msg_packet_hdr))
                        packet.outbound = reinterpret_cast<const nfulnl_msg_packet_hdr*>(value)->hook ==
                                          NF_INET_LOCAL_OUT;
                    break;
                case NFULA_UID:
                    if (size >= sizeof(std::uint32_t)) {
                        std::uint32_t user;
                        std::memcpy(&user, value, sizeof user);
                        packet.user = ntohl(user);
                    }
                    break;
                default: break;
            }
            offset += NLA_ALIGN(attr->nla_len);
        }
        // A message without a payload is skipped, so the handler never sees empty bytes from this
        // source.
        if (hasPayload) handle(packet);
        return true;
    });
    return ReadResult::handled;
}

}  // namespace platform::netext
