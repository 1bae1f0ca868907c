// The names that this machine last resolved for remote addresses, as learned from the DNS answers it
// received (DnsAnswer.h): what the kernel flow source gives a flow as its remote host name.
//
// An entry lives for its answer's time to live, but at least kMinimumLifetime, since an application
// connects right after its answer even when the answer was not to be cached, and at most a day. The cache
// holds at most `capacity` addresses; a new one then pushes out the one learned longest ago. A later answer
// for an address replaces its name.
//
// Not safe for concurrent use: the kernel flow source uses it on its one thread. Times are passed in, so
// that tests need no clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/netext/IpPacket.h"

namespace platform::netext {

class DnsNameCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kMinimumLifetime{10};
    static constexpr std::chrono::seconds kMaximumLifetime{24 * 60 * 60};
    static constexpr std::size_t kDefaultCapacity = 16384;

    explicit DnsNameCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    void add(const IpAddress& address, std::string name, std::uint32_t ttlSeconds, Clock::time_point now);
    // The name, while its entry lives.
    std::optional<std::string> nameFor(const IpAddress& address, Clock::time_point now) const;

    std::size_t size() const { return entries_.size(); }
    void clear();

private:
    struct Entry {
        std::string name;
        Clock::time_point expiry;
        std::list<IpAddress>::iterator age;
    };

    std::size_t capacity_;
    std::unordered_map<IpAddress, Entry, IpAddressHash> entries_;
    // Oldest first.
    std::list<IpAddress> ages_;
};

}  // namespace platform::netext
