/*
 * Keeps two bounded per-user tables: open queries, keyed by endpoints, id, type and question, and
 * learned names, keyed by user and address. query() opens an entry under the sending user.
 * answer() finds the matching query to learn that user and closes it. If the query had not
 * expired, it stores each address of the answer as a name for that user. Expiry is only checked
 * when an entry is read. An expired name stays in the table, and is counted by size(), until it is
 * replaced or pushed out.
 */
#include "platform/netext/DnsNameCache.h"

#include <algorithm>
#include <list>
#include <unordered_map>

namespace platform::netext {

// Entries of many users in one bounded table. Each user's keys are kept oldest first; a full table makes
// room by pushing out the oldest entry of the user who holds the most.
template <typename Key, typename Value, typename Hash>
class DnsNameCache::PerUser {
public:
    // A capacity of zero becomes one. This means the table is never empty when put() has to make
    // room, so pushOutOne() always finds some user to take an entry from.
    explicit PerUser(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    void put(User user, const Key& key, Value value) {
        // Removing any old entry first is needed because emplace leaves an existing key alone.
        // Without it, the age list would gain a second node that no entry points to. A re-put also
        // moves the key to its user's newest end.
        erase(key);
        while (entries_.size() >= capacity_) pushOutOne();
        std::list<Key>& ages = ages_[user];
        ages.push_back(key);
        // The entry keeps its node in the user's age list, so erase() can unlink it without
        // searching. List iterators stay valid while other nodes come and go.
        entries_.emplace(key, Entry{user, std::move(value), std::prev(ages.end())});
    }

    // The entry and its user.
    const Value* find(const Key& key, User* user = nullptr) const {
        auto found = entries_.find(key);
        if (found == entries_.end()) return nullptr;
        if (user) *user = found->second.user;
        return &found->second.value;
    }

    void erase(const Key& key) {
        auto found = entries_.find(key);
        if (found == entries_.end()) return;
        auto ages = ages_.find(found->second.user);
        ages->second.erase(found->second.age);
        // A user whose list runs empty is dropped. This keeps ages_ holding only users who own
        // entries.
        if (ages->second.empty()) ages_.erase(ages);
        entries_.erase(found);
    }

    std::size_t size() const { return entries_.size(); }
    void clear() {
        entries_.clear();
        ages_.clear();
    }

private:
    struct Entry {
        User user;
        Value value;
        typename std::list<Key>::iterator age;
    };

    void pushOutOne() {
        // This scans every user; on a tie, max_element picks the first one it meets.
        auto most = std::max_element(ages_.begin(), ages_.end(),
                                     [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
        // The key is copied, because erase() destroys the list node that front() refers to.
        erase(Key(most->second.front()));
    }

    std::size_t capacity_;
    std::unordered_map<Key, Entry, Hash> entries_;
    std::unordered_map<User, std::list<Key>> ages_;
};

struct DnsNameCache::NameKey {
    User user;
    IpAddress address;
    bool operator==(const NameKey&) const = default;
};

struct DnsNameCache::NameKeyHash {
    std::size_t operator()(const NameKey& k) const { return IpAddressHash{}(k.address) * 31 + k.user; }
};

struct DnsNameCache::QueryKey {
    DnsEndpoints endpoints;
    std::uint16_t id;
    std::uint16_t type;
    std::string question;
    bool operator==(const QueryKey&) const = default;
};

struct DnsNameCache::QueryKeyHash {
    std::size_t operator()(const QueryKey& k) const {
        IpAddressHash h;
        // Client port goes in bits 16 to 31 and server port in bits 0 to 15. After the shift by 17
        // below, the ports sit above the id (bits 1 to 16) and the tcp flag (bit 0), so these
        // three never overlap.
        std::size_t ports = static_cast<std::size_t>(k.endpoints.clientPort) << 16 | k.endpoints.serverPort;
        return (h(k.endpoints.client) * 31 + h(k.endpoints.server)) * 31 +
               (ports << 17 ^ static_cast<std::size_t>(k.id) << 1 ^ k.endpoints.tcp) +
               std::hash<std::string>{}(k.question) * 7 + k.type;
    }
};

DnsNameCache::DnsNameCache(std::size_t capacity, std::size_t queryCapacity)
    : names_(std::make_unique<PerUser<NameKey, Name, NameKeyHash>>(capacity)),
      queries_(std::make_unique<PerUser<QueryKey, Query, QueryKeyHash>>(queryCapacity)) {}

DnsNameCache::~DnsNameCache() = default;

void DnsNameCache::query(User user, const DnsEndpoints& endpoints, const DnsMessage& message, Clock::time_point now) {
    if (message.response) return;
    queries_->put(user, {endpoints, message.id, message.questionType, message.question}, {now + kQueryLifetime});
}

void DnsNameCache::answer(const DnsEndpoints& endpoints, const DnsMessage& message, Clock::time_point now) {
    if (!message.response) return;
    // The answer's own endpoints must be given as the query's were, since they form the same key.
    const QueryKey key{endpoints, message.id, message.questionType, message.question};
    User user = 0;
    const Query* open = queries_->find(key, &user);
    if (!open) return;
    // The expiry is read before erase(), which destroys the Query that open points to. A stale
    // query is still closed, but it names nothing.
    const bool current = now < open->expiry;
    queries_->erase(key);
    if (!current) return;
    for (const ResolvedAddress& a : message.addresses) {
        // For example, a ttl of 0 becomes 10 seconds and a ttl of 172800 becomes 86400.
        auto lifetime = std::clamp<std::chrono::seconds>(std::chrono::seconds(a.ttl), kMinimumLifetime,
                                                         kMaximumLifetime);
        names_->put(user, {user, a.address}, {a.name, now + lifetime});
    }
}

std::optional<std::string> DnsNameCache::nameFor(User user, const IpAddress& address, Clock::time_point now) const {
    const Name* name = names_->find({user, address});
    if (!name || now >= name->expiry) return std::nullopt;
    return name->name;
}

std::size_t DnsNameCache::size() const { return names_->size(); }
std::size_t DnsNameCache::openQueries() const { return queries_->size(); }

void DnsNameCache::clear() {
    names_->clear();
    queries_->clear();
}

}  // namespace platform::netext
