/*
 * Keeps a bounded least-recently-used cache of the vendor's raw URL-status answers, keyed by URL
 * or host name, behind a serial queue. A check looks the key up synchronously on that queue; a hit
 * is judged at once against the blocked categories given, and a miss asks QuillonApi, whose answer
 * is stored asynchronously on the queue and passed to the completion. The list keeps recency order
 * and the map indexes it by views of the list's own key texts, so both must change together.
 */
#include "kestrane/Sources/selvane/HostFilter.h"

#include <algorithm>

#include "kestrane/Sources/selvane/Preferences.h"
#include "kestrane/Sources/selvane/QuillonApi.h"
#include "kestrane/Sources/selvane/UrlStatusAnswerReader.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"

namespace selvane {

HostFilter& HostFilter::shared() {
    // Never destroyed: answers may still arrive while the process exits.
    static HostFilter* instance = [] {
        // Starts from the session defaults and caps only the answer size.
        auto configuration = platform::http::SessionConfiguration::defaultConfiguration();
        // Larger answers are not used anyway; the transfer stops there rather than fill the memory.
        configuration.maximumAnswerBytes = QuillonApi::kMaximumAnswerBytes;
        return new HostFilter(platform::http::Session::make(configuration),
                              platform::installation::settings().verdictCacheNames);
    }();
    return *instance;
}

// A bound of zero is raised to one, so store always keeps at least the newest key.
HostFilter::HostFilter(std::shared_ptr<platform::http::Session> session, std::size_t maximumKeys)
    : defaultURLSession_(std::move(session)), cache_(std::make_shared<Cache>(std::max<std::size_t>(maximumKeys, 1))) {}

std::shared_ptr<const platform::http::Data> HostFilter::Cache::lookUp(const std::string& key) {
    auto it = listChecked.find(key);
    if (it == listChecked.end()) return nullptr;
    // splice relinks the node to the front without copying, so the iterator held in the index
    // stays valid.
    entries.splice(entries.begin(), entries, it->second);
    return it->second->second.quillonData;
}

void HostFilter::Cache::store(std::string key, std::shared_ptr<const platform::http::Data> data) {
    if (auto it = listChecked.find(key); it != listChecked.end()) {
        // An existing key only gets its bytes replaced and becomes most recent; the size does not
        // change.
        it->second->second.quillonData = std::move(data);
        entries.splice(entries.begin(), entries, it->second);
        return;
    }
    entries.emplace_front(std::move(key), HostCheckInfo{std::move(data)});
    // The index key views the string inside the list node, which never moves, so the view lives as
    // long as the entry.
    listChecked.emplace(entries.front().first, entries.begin());
    // With a bound of 2, a third new key makes the size 3, and the oldest is evicted.
    if (entries.size() <= maximumKeys) return;
    if (!evictionLogged) {
        platform::log::nslog("The verdict cache holds its bound of " + std::to_string(maximumKeys) +
                             " names: from now on the least recently used are evicted, and asked about again when "
                             "they come back");
        evictionLogged = true;
    }
    // The index entry goes first, because its key views the text that pop_back destroys.
    listChecked.erase(entries.back().first);
    entries.pop_back();
}

void HostFilter::check(const std::string& key, CheckCompletion completion) {
    std::shared_ptr<const FilterState> state = Preferences::currentState();
    // The aliasing constructor points at the blocked categories while keeping the whole state
    // alive for the duration of the check.
    check(key, std::shared_ptr<const BlockedCategories>(state, &state->blocked), std::move(completion));
}

void HostFilter::check(const std::string& key, const std::vector<std::string>& blockedCategories,
                       CheckCompletion completion) {
    // The look-up form is built afresh on every call.
    check(key, std::make_shared<const BlockedCategories>(blockedCategories), std::move(completion));
}

void HostFilter::check(const std::string& key, std::shared_ptr<const BlockedCategories> blockedCategories,
                       CheckCompletion completion) {
    // Runs on the cache's queue and blocks the caller; calling it from that queue would wait on
    // itself.
    std::shared_ptr<const platform::http::Data> cached = cache_->checkedQueue.sync([&] { return cache_->lookUp(key); });
    if (cached) {
        // Only good answers were stored, so the reader always has a judgement for them.
        auto judgement = judgeAnswerBytes(*cached, *blockedCategories).value_or(QuillonApi::Judgement{});
        completion(judgement.blocked, std::move(judgement.categories));
        return;
    }
    QuillonApi::urlStatus(
        key, *defaultURLSession_, std::move(blockedCategories),
        [cache = cache_, completion = std::move(completion)](std::string answeredKey,
                                                             std::optional<platform::http::Data> data, bool blocked,
                                                             std::optional<std::vector<std::string>> categories) {
            // A failed request is reported as not blocked and is not cached, so the key is asked
            // about again next time.
            if (!data) {
                completion(false, std::nullopt);
                return;
            }
            // Stored whatever the verdict, so the key turns blocked as soon as one of its categories is.
            cache->checkedQueue.async(
                [cache, answeredKey = std::move(answeredKey),
                 data = std::make_shared<const platform::http::Data>(std::move(*data))]() mutable {
                    cache->store(std::move(answeredKey), std::move(data));
                });
            completion(blocked, std::move(categories));
        });
}

size_t HostFilter::entryCount() const {
    // Read on the queue, like every other access to the entries.
    return cache_->checkedQueue.sync([&] { return cache_->entries.size(); });
}

}  // namespace selvane
