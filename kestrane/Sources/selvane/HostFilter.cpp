#include "kestrane/Sources/selvane/HostFilter.h"

#include "kestrane/Sources/selvane/Preferences.h"
#include "kestrane/Sources/selvane/QuillonApi.h"
#include "platform/json/Json.h"

namespace selvane {

HostFilter& HostFilter::shared() {
    // Never destroyed: answers may still arrive while the process exits.
    static HostFilter* instance = new HostFilter(platform::http::Session::make());
    return *instance;
}

HostFilter::HostFilter(std::shared_ptr<platform::http::Session> session)
    : defaultURLSession_(std::move(session)), cache_(std::make_shared<Cache>()) {}

void HostFilter::check(const std::string& key, CheckCompletion completion) {
    check(key, Preferences::state().payload.blockedCategories, std::move(completion));
}

void HostFilter::check(const std::string& key, const std::vector<std::string>& blockedCategories,
                       CheckCompletion completion) {
    std::optional<platform::http::Data> cached = cache_->checkedQueue.sync([&]() -> std::optional<platform::http::Data> {
        auto it = cache_->listChecked.find(key);
        if (it == cache_->listChecked.end()) return std::nullopt;
        return it->second.quillonData;
    });
    if (cached) {
        // Only answers that parsed to an object were stored, so this parse cannot fail.
        auto answer = platform::json::parse(*cached);
        auto judgement = answer ? QuillonApi::urlShouldBeBlockedJSON(*answer, blockedCategories) : QuillonApi::Judgement{};
        completion(judgement.blocked, std::move(judgement.categories));
        return;
    }
    QuillonApi::urlStatus(
        key, *defaultURLSession_, blockedCategories,
        [cache = cache_, completion = std::move(completion)](std::string answeredKey,
                                                             std::optional<platform::http::Data> data, bool blocked,
                                                             std::optional<std::vector<std::string>> categories) {
            if (!data) {
                completion(false, std::nullopt);
                return;
            }
            // Stored whatever the verdict, so the key turns blocked as soon as one of its categories is.
            cache->checkedQueue.async([cache, answeredKey = std::move(answeredKey), data = std::move(*data)]() mutable {
                cache->listChecked.insert_or_assign(std::move(answeredKey), HostCheckInfo{std::move(data)});
            });
            completion(blocked, std::move(categories));
        });
}

size_t HostFilter::entryCount() const {
    return cache_->checkedQueue.sync([&] { return cache_->listChecked.size(); });
}

}  // namespace selvane
