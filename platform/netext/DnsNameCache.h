// The names that this machine's users resolved for remote addresses, as learned from the DNS queries they
// sent and the answers they received (DnsAnswer.h): what the kernel flow source offers as a flow's remote
// host name when the flow's own bytes name no host.
//
// A name belongs to the user whose socket asked for it. An answer names its addresses only when it answers
// a query that is still open: the same id, question and type, from the server that the query went to, to
// the address and port it came from; it names them for that query's user alone, and closes the query. An
// answer that answers nothing here names nothing. So nobody can rename an address for another user: not
// by asking a server of their own, and not by sending answers nobody asked for. A local caching resolver
// works as it should: each user's query to it over loopback is answered over loopback.
//
// A query stays open for kQueryLifetime. A name lives for its answer's time to live, but at least
// kMinimumLifetime, since an application connects right after its answer even when the answer was not to be
// cached, and at most a day; a later answer to the same user for the same address replaces it. Queries and
// names are each bounded in number; a full table makes room by pushing out the oldest entry of the user who
// holds the most, so that one user's flood pushes out only their own.
//
// Not safe for concurrent use: the kernel flow source uses it on its one thread. Times are passed in, so
// that tests need no clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/netext/DnsAnswer.h"
#include "platform/netext/IpPacket.h"

namespace platform::netext {

// The two ends of a DNS exchange, seen from the machine's side.
struct DnsEndpoints {
    IpAddress client;
    IpAddress server;
    std::uint16_t clientPort = 0;
    std::uint16_t serverPort = 0;
    bool tcp = false;

    bool operator==(const DnsEndpoints&) const = default;
};

class DnsNameCache {
public:
    using Clock = std::chrono::steady_clock;
    using User = std::uint32_t;
    static constexpr std::chrono::seconds kMinimumLifetime{10};
    static constexpr std::chrono::seconds kMaximumLifetime{24 * 60 * 60};
    static constexpr std::chrono::seconds kQueryLifetime{30};
    static constexpr std::size_t kDefaultCapacity = 16384;
    static constexpr std::size_t kDefaultQueryCapacity = 4096;

    explicit DnsNameCache(std::size_t capacity = kDefaultCapacity, std::size_t queryCapacity = kDefaultQueryCapacity);
    ~DnsNameCache();
    DnsNameCache(const DnsNameCache&) = delete;
    DnsNameCache& operator=(const DnsNameCache&) = delete;

    // A query that a socket of `user` sent. Messages that are no query are ignored.
    void query(User user, const DnsEndpoints& endpoints, const DnsMessage& message, Clock::time_point now);
    // An answer that this machine received, with its endpoints as the query's were (client: this machine).
    void answer(const DnsEndpoints& endpoints, const DnsMessage& message, Clock::time_point now);

    // The name that the user's own answers gave the address, while it lives.
    std::optional<std::string> nameFor(User user, const IpAddress& address, Clock::time_point now) const;

    std::size_t size() const;
    std::size_t openQueries() const;
    void clear();

private:
    template <typename Key, typename Value, typename Hash>
    class PerUser;
    struct NameKey;
    struct NameKeyHash;
    struct QueryKey;
    struct QueryKeyHash;
    struct Name {
        std::string name;
        Clock::time_point expiry;
    };
    struct Query {
        Clock::time_point expiry;
    };

    std::unique_ptr<PerUser<NameKey, Name, NameKeyHash>> names_;
    std::unique_ptr<PerUser<QueryKey, Query, QueryKeyHash>> queries_;
};

}  // namespace platform::netext
