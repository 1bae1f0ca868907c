/*
 * Loopback peers for tests. TcpListener accepts on a thread started through serving_, records the
 * first chunk each connection sends with its arrival time, answers with the fixed reply and closes
 * the connection. The exchange functions connect, send, and read until the peer ends or the time
 * runs out. DnsServer answers UDP queries on port 53 from its records or by relaying them to an
 * upstream server. askDns asks one question and pulls the addresses out of the answer.
 * deliverDnsAnswer sends a message from port 53 of an address to a socket on the same address.
 */
#include "platform/testing/LoopbackNetwork.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace platform::testing {

namespace {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
};

// Text with a colon is taken as IPv6 and anything else as IPv4; text that inet_pton rejects throws
// std::invalid_argument carrying that text.
Address address(const std::string& text, std::uint16_t port) {
    Address a;
    if (text.find(':') == std::string::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) != 1) throw std::invalid_argument(text);
        a.length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) != 1) throw std::invalid_argument(text);
        a.length = sizeof(sockaddr_in6);
        a.family = AF_INET6;
    }
    return a;
}

// The local port in host order; after binding port 0 it tells which port the kernel chose.
std::uint16_t portOf(int fd) {
    sockaddr_storage s{};
    socklen_t length = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length);
    return ntohs(s.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
}

// Reads errno when called, so it must come straight after the failing call.
std::runtime_error failure(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// Waits for the descriptor to be readable; false on time-out.
bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int n;
    // EINTR restarts the poll with the whole timeout again.
    while ((n = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    return n > 0;
}

// Reads what comes back, up to the peer's end or the time-out, into the result, and closes the socket.
void readReply(int fd, std::chrono::milliseconds timeout, TcpExchange& result) {
    std::string reply;
    // The time left is recomputed each round, so the whole read stays within timeout however many
    // chunks come.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd, left)) {
            // A time-out sets ETIMEDOUT, and the bytes read so far are then dropped.
            result.error = ETIMEDOUT;
            break;
        }
        char buffer[65536];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result.error = errno;
        // recv returning 0 is the peer's end, which leaves error at 0 so that the reply is kept.
        break;
    }
    if (result.error == 0) result.reply = reply;
    ::close(fd);
}

}  // namespace

TcpListener::TcpListener(const std::string& text, std::string reply) : reply_(std::move(reply)) {
    // Port 0 lets the kernel choose; port_ is read back before the serving thread starts.
    Address a = address(text, 0);
    fd_ = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0 || ::listen(fd_, 64) != 0)
        throw failure("cannot listen on " + text);
    port_ = portOf(fd_);
    serving_.start([this](int stop) { run(stop); });
}

TcpListener::~TcpListener() {
    // Serving stops before fd_ is closed, so run never polls a closed listener.
    serving_.stop();
    ::close(fd_);
}

void TcpListener::run(int stop) {
    std::vector<int> connections;
    for (;;) {
        // The poll set is rebuilt each round: index 0 is the stop descriptor, 1 the listener, and
        // the rest the open connections.
        std::vector<pollfd> fds{{stop, POLLIN, 0}, {fd_, POLLIN, 0}};
        for (int c : connections) fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) connections.push_back(c);
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            int c = fds[i].fd;
            char buffer[65536];
            // Only one recv per connection: a request split over several writes is recorded as its
            // first chunk only, and any event on the connection (data, end or error) closes it.
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n > 0) {
                auto now = std::chrono::steady_clock::now();
                {
                    std::lock_guard lock(mutex_);
                    received_.emplace_back(buffer, static_cast<std::size_t>(n));
                    arrivals_.push_back(now);
                }
                // Waiters are woken after the lock is released; waitForReceived checks the count
                // under the lock.
                changed_.notify_all();
                ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
            // One exchange per connection: the reply's end is the connection's.
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
            // Erased from connections, not from fds, so the loop over fds stays valid.
            std::erase(connections, c);
        }
    }
    for (int c : connections) ::close(c);
}

std::vector<std::string> TcpListener::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::chrono::steady_clock::time_point> TcpListener::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

// True once at least count chunks have arrived; false when timeout passes first.
bool TcpListener::waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

TcpExchange exchange(const std::string& text, std::uint16_t port, const std::string& bytes,
                     std::chrono::milliseconds timeout) {
    return exchangeWrites(text, port, {bytes}, timeout);
}

TcpExchange exchangeWrites(const std::string& text, std::uint16_t port, const std::vector<std::string>& writes,
                           std::chrono::milliseconds timeout, int socket) {
    TcpExchange result;
    Address a = address(text, port);
    // A socket passed in, such as one bound beforehand, is used instead of a new one and is closed
    // here like any other.
    int fd = socket >= 0 ? socket : ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw failure("cannot make a socket");
    // The timeout in milliseconds split into seconds and microseconds: 1500 ms gives 1 s and
    // 500000 µs; SO_SNDTIMEO bounds each blocking send.
    timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // TCP_NODELAY sends each write at once instead of holding small ones back to join them.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0) {
        result.error = errno;
        ::close(fd);
        return result;
    }
    result.connected = true;
    result.localPort = portOf(fd);
    // Taken before the first write, so the listener's arrivals can be compared with it.
    result.sentAt = std::chrono::steady_clock::now();
    for (const std::string& bytes : writes) {
        // A short send counts as a failure, just as an error does.
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            result.error = errno;
            ::close(fd);
            return result;
        }
    }
    readReply(fd, timeout, result);
    return result;
}

TcpExchange exchangeFastOpen(const std::string& text, std::uint16_t port, const std::string& bytes,
                             std::chrono::milliseconds timeout) {
    TcpExchange result;
    Address a = address(text, port);
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw failure("cannot make a socket");
    timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    result.sentAt = std::chrono::steady_clock::now();
    // With MSG_FASTOPEN, sendto connects and sends in one call, and the bytes may ride in the SYN.
    if (::sendto(fd, bytes.data(), bytes.size(), MSG_FASTOPEN | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a.storage),
                 a.length) != static_cast<ssize_t>(bytes.size())) {
        result.error = errno;
        ::close(fd);
        return result;
    }
    result.connected = true;
    result.localPort = portOf(fd);
    tcp_info info{};
    socklen_t size = sizeof info;
    // TCPI_OPT_SYN_DATA tells whether data went out in the SYN; when getsockopt fails, dataInSyn
    // keeps its default.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0)
        result.dataInSyn = info.tcpi_options & TCPI_OPT_SYN_DATA;
    readReply(fd, timeout, result);
    return result;
}

namespace {

// The id, question name and type of a DNS query; none for what is no query of one plain question.
struct Question {
    std::uint16_t id = 0;
    std::string name;
    DnsRecord::Type type = DnsRecord::Type::a;
};

std::optional<Question> questionOf(const std::vector<std::uint8_t>& m) {
    // Rejects anything shorter than the 12-byte header, a response (the QR bit in byte 2), and a
    // question count other than one in bytes 4 and 5.
    if (m.size() < 12 || (m[2] & 0x80) || m[4] != 0 || m[5] != 1) return std::nullopt;
    Question q;
    q.id = static_cast<std::uint16_t>(m[0] << 8 | m[1]);
    std::size_t at = 12;
    while (at < m.size() && m[at] != 0) {
        std::size_t length = m[at];
        // Compression pointers have lengths above 63 and are refused, and the bound leaves room
        // for the terminating zero; the labels 1 'a' 2 'bc' 0 give the name "a.bc".
        if (length > 63 || at + 1 + length >= m.size()) return std::nullopt;
        if (!q.name.empty()) q.name += '.';
        q.name.append(reinterpret_cast<const char*>(&m[at + 1]), length);
        at += 1 + length;
    }
    // After the name's zero byte come two bytes of type and two of class, so five bytes from at
    // must be present.
    if (at + 5 > m.size()) return std::nullopt;
    // Type 28 is AAAA; every other type is read as A.
    q.type = m[at + 1] == 0 && m[at + 2] == 28 ? DnsRecord::Type::aaaa : DnsRecord::Type::a;
    return q;
}

// Lowers ASCII letters only, so the case a query uses does not change which key it looks up.
std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Sends the query from `fd` to port 53 of `server` and waits for the answer with the query's id.
std::optional<std::vector<std::uint8_t>> ask(int fd, const std::string& server, const std::vector<std::uint8_t>& query,
                                             std::chrono::milliseconds timeout) {
    Address to = address(server, 53);
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to.storage), to.length) < 0)
        return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd, left)) return std::nullopt;
        // A fresh 64 KiB buffer each round; datagrams under 12 bytes or with another id are
        // skipped, and the wait goes on with the time left.
        std::vector<std::uint8_t> answer(65536);
        ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
        if (n < 12) continue;
        answer.resize(static_cast<std::size_t>(n));
        if (answer[0] == query[0] && answer[1] == query[1]) return answer;
    }
}

}  // namespace

DnsServer::DnsServer(const std::string& text, Records records) : records_(std::move(records)) { start(text); }

DnsServer::DnsServer(const std::string& text, const std::string& upstream) : upstream_(upstream) { start(text); }

void DnsServer::start(const std::string& text) {
    Address a = address(text, 53);
    fd_ = ::socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0)
        throw failure("cannot serve DNS on " + text);
    serving_.start([this](int stop) { run(stop); });
}

DnsServer::~DnsServer() {
    serving_.stop();
    ::close(fd_);
}

std::vector<std::uint8_t> DnsServer::answer(const std::vector<std::uint8_t>& query) {
    auto question = questionOf(query);
    // Returning empty means no reply at all, since run skips empty answers.
    if (!question) return {};
    if (!upstream_.empty()) {
        Address from = address(upstream_, 0);
        int fd = ::socket(from.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The relay waits up to 5 s; a failed socket or no answer gives an empty result and so no
        // reply.
        auto relayed = fd < 0 ? std::nullopt : ask(fd, upstream_, query, std::chrono::seconds(5));
        if (fd >= 0) ::close(fd);
        return relayed.value_or(std::vector<std::uint8_t>{});
    }
    std::vector<DnsRecord> records;
    if (auto found = records_.find(lowerCase(question->name)); found != records_.end()) {
        for (const DnsRecord& r : found->second) {
            // A and AAAA records are kept only when they match the question's type; records of
            // other types are always kept.
            bool address = r.type == DnsRecord::Type::a || r.type == DnsRecord::Type::aaaa;
            if (!address || r.type == question->type) records.push_back(r);
        }
    }
    return dnsAnswer(question->name, records, 0, question->id, question->type);
}

void DnsServer::run(int stop) {
    for (;;) {
        pollfd fds[2] = {{stop, POLLIN, 0}, {fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        if (!(fds[1].revents & POLLIN)) continue;
        std::vector<std::uint8_t> query(65536);
        sockaddr_storage client{};
        socklen_t length = sizeof client;
        ssize_t n = ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&client), &length);
        if (n <= 0) continue;
        query.resize(static_cast<std::size_t>(n));
        auto reply = answer(query);
        if (reply.empty()) continue;
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&client), length);
        // Counts only replies handed to sendto, not queries that were skipped.
        ++answered_;
    }
}

std::optional<std::vector<std::string>> askDns(const std::string& server, const std::string& name,
                                               DnsRecord::Type type, int socket, std::chrono::milliseconds timeout) {
    Address to = address(server, 53);
    int fd = socket >= 0 ? socket : ::socket(to.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw failure("cannot make a socket");
    // Ids come from one counter shared by all calls, so queries in flight differ; the socket,
    // whether passed in or made here, is closed afterwards.
    static std::atomic<std::uint16_t> nextId{0x2000};
    auto answer = ask(fd, server, dnsQuery(name, nextId++, type), timeout);
    ::close(fd);
    if (!answer) return std::nullopt;
    // The addresses: each answer record's data of 4 or 16 bytes, after the question.
    std::vector<std::string> addresses;
    const auto& m = *answer;
    // Skips the question: its labels, then the zero byte plus type and class, which together make
    // the 5 below.
    std::size_t at = 12;
    while (at < m.size() && m[at] != 0) at += 1 + m[at];
    at += 5;
    // The answer count from bytes 6 and 7; the loop also stops at the message's end.
    const std::size_t records = static_cast<std::size_t>(m[6] << 8 | m[7]);
    for (std::size_t i = 0; i < records && at < m.size(); ++i) {
        // Owner: a pointer, or labels.
        if ((m[at] & 0xc0) == 0xc0) {
            at += 2;
        } else {
            while (at < m.size() && m[at] != 0) at += 1 + m[at];
            at += 1;
        }
        // Each record has 10 fixed bytes after its owner: type, class, a 4-byte TTL and the data
        // length.
        if (at + 10 > m.size()) break;
        const std::size_t length = static_cast<std::size_t>(m[at + 8] << 8 | m[at + 9]);
        const std::uint16_t recordType = static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
        at += 10;
        if (at + length > m.size()) break;
        char text[INET6_ADDRSTRLEN] = {};
        // Only type 1 with 4 bytes and type 28 with 16 bytes give text; other records are stepped
        // over by their length.
        if (recordType == 1 && length == 4) ::inet_ntop(AF_INET, &m[at], text, sizeof text);
        if (recordType == 28 && length == 16) ::inet_ntop(AF_INET6, &m[at], text, sizeof text);
        if (text[0]) addresses.emplace_back(text);
        at += length;
    }
    return addresses;
}

// Binds one socket to port 53 of the address and another to a port the kernel picks on it, sends
// the message from the first to the second, and waits up to 10 s for it to arrive before reading
// it and closing both.
void deliverDnsAnswer(const std::vector<std::uint8_t>& message, const std::string& text) {
    Address server = address(text, 53);
    Address client = address(text, 0);
    int from = ::socket(server.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int to = ::socket(server.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (from < 0 || to < 0 || ::bind(from, reinterpret_cast<sockaddr*>(&server.storage), server.length) != 0 ||
        ::bind(to, reinterpret_cast<sockaddr*>(&client.storage), client.length) != 0)
        throw failure("cannot make the sockets of a DNS answer on " + text);
    Address target = address(text, portOf(to));
    if (::sendto(from, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&target.storage),
                 target.length) < 0)
        throw failure("cannot send a DNS answer");
    if (!readable(to, std::chrono::seconds(10))) throw std::runtime_error("the DNS answer did not arrive");
    char buffer[65536];
    ::recv(to, buffer, sizeof buffer, 0);
    ::close(from);
    ::close(to);
}

}  // namespace platform::testing
