#include "platform/netext/DnsNameCache.h"

#include <algorithm>

namespace platform::netext {

void DnsNameCache::add(const IpAddress& address, std::string name, std::uint32_t ttlSeconds, Clock::time_point now) {
    auto lifetime = std::clamp<std::chrono::seconds>(std::chrono::seconds(ttlSeconds), kMinimumLifetime,
                                                     kMaximumLifetime);
    auto found = entries_.find(address);
    if (found != entries_.end()) {
        ages_.erase(found->second.age);
        entries_.erase(found);
    }
    while (entries_.size() >= capacity_) {
        entries_.erase(ages_.front());
        ages_.pop_front();
    }
    ages_.push_back(address);
    entries_.emplace(address, Entry{std::move(name), now + lifetime, std::prev(ages_.end())});
}

std::optional<std::string> DnsNameCache::nameFor(const IpAddress& address, Clock::time_point now) const {
    auto found = entries_.find(address);
    if (found == entries_.end() || now >= found->second.expiry) return std::nullopt;
    return found->second.name;
}

void DnsNameCache::clear() {
    entries_.clear();
    ages_.clear();
}

}  // namespace platform::netext
