// The verdict cache in front of the vendor's URL-status service: a flow's key (its URL text, or else its
// host name) is asked about once; every good answer is kept and judged again against the blocked categories
// as they stand at each check, so a change of the blocked list applies at once to every key already known.
// The cache holds a bounded number of keys (an installation setting, 100,000 by default): past it the least
// recently used key is evicted, and asked about again when it comes back. A hit reads the kept bytes
// afresh (UrlStatusAnswerReader.h).
//
// Threading: check() may be called from any thread except the cache's own queue, several at once. The
// cache is read and written only on its serial queue "vx.content.filter.list.checked.queue": lookups as
// synchronous blocks from the caller's thread, stores as asynchronous blocks from the HTTP session's
// callback thread. A check's completion runs exactly once: on the calling thread before check() returns
// when the key is cached, otherwise later on the HTTP session's callback thread.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrane/Sources/selvane/BlockedCategories.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/http/Session.h"

namespace selvane {

// One cache entry: the vendor's good answer exactly as received, parsed again on every use. Shared, so that
// a hit hands the bytes out of the cache's queue without copying them.
struct HostCheckInfo {
    std::shared_ptr<const platform::http::Data> quillonData;
};

class HostFilter {
public:
    // (blocked, the matched categories or none). See the threading note above for where it runs.
    using CheckCompletion = std::function<void(bool blocked, std::optional<std::vector<std::string>> categories)>;

    // The one instance, made on first use.
    static HostFilter& shared();

    // A cache of its own over the given session, keeping at most `maximumKeys` keys (at least one); the
    // process uses shared(), whose bound is the installation's.
    explicit HostFilter(std::shared_ptr<platform::http::Session> session, std::size_t maximumKeys);

    // Judges the key against the stored state's blocked categories.
    void check(const std::string& key, CheckCompletion completion);
    // The same against the given blocked categories.
    void check(const std::string& key, const std::vector<std::string>& blockedCategories, CheckCompletion completion);
    void check(const std::string& key, std::shared_ptr<const BlockedCategories> blockedCategories,
               CheckCompletion completion);

    // How many keys are cached; for diagnostics and tests.
    size_t entryCount() const;

private:
    // The session and the cache outlive every request in flight: late answers still fill the cache.
    struct Cache {
        explicit Cache(std::size_t maximumKeys) : maximumKeys(maximumKeys) {}
        // Most recently used first. The index's keys view the entries' own key texts.
        using Entries = std::list<std::pair<std::string, HostCheckInfo>>;
        Entries entries;
        std::unordered_map<std::string_view, Entries::iterator> listChecked;
        const std::size_t maximumKeys;
        bool evictionLogged = false;
        platform::dispatch::SerialQueue checkedQueue{"vx.content.filter.list.checked.queue"};

        // On the queue only.
        std::shared_ptr<const platform::http::Data> lookUp(const std::string& key);
        void store(std::string key, std::shared_ptr<const platform::http::Data> data);
    };
    std::shared_ptr<platform::http::Session> defaultURLSession_;
    std::shared_ptr<Cache> cache_;
};

}  // namespace selvane
