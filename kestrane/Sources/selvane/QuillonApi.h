// The service's client of the Quillon URL-status web service.
//
// QuillonApi has no instances and no state. urlStatus() asks the vendor about one key (a flow's URL text, or
// else its host name) and judges the answer against the blocked categories; urlShouldBeBlockedJSON() is the
// judging alone, so that a caller holding the raw answer bytes can judge them again when the blocked list
// changes. Every function may be called from any thread at once; urlStatus() keeps nothing between calls, and
// several requests for the same key may be under way together. Diagnostics go to standard output only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrane/Sources/selvane/BlockedCategories.h"
#include "platform/http/Session.h"
#include "platform/json/Json.h"

namespace selvane {

class QuillonApi {
public:
    QuillonApi() = delete;

    // A real answer is a few hundred bytes. A larger one is not used: the request fails as a transport
    // failure would, with a line in the system log.
    static constexpr std::size_t kMaximumAnswerBytes = std::size_t{1} << 20;

    struct Judgement {
        bool blocked = false;
        // The candidates that matched a blocked category, in candidate order; none when nothing matched.
        std::optional<std::vector<std::string>> categories;
        bool operator==(const Judgement&) const = default;
    };

    struct UrlStatusResult {
        std::string key;  // exactly as the caller passed it, not encoded
        // The answer bytes exactly as received, present only for a good answer.
        std::optional<platform::http::Data> data;
        bool blocked = false;
        std::optional<std::vector<std::string>> categories;
        bool operator==(const UrlStatusResult&) const = default;
    };

    // Runs exactly once per urlStatus() call, on the session's callback thread.
    using UrlStatusCompletion = std::function<void(std::string key, std::optional<platform::http::Data> data,
                                                   bool blocked, std::optional<std::vector<std::string>> categories)>;

    // Sends GET https://<urlStatusHost>/url/status?url=<key, percent-encoded> with the installation's client
    // identifier and returns at once. When no URL can be formed from the configured host, nothing is sent and
    // the completion gets (key, none, false, none), still on the callback thread.
    static void urlStatus(const std::string& key, platform::http::Session& session,
                          const std::vector<std::string>& blockedCategories, UrlStatusCompletion completion);
    // The same with the blocked categories already in their look-up form, kept until the answer is judged.
    static void urlStatus(const std::string& key, platform::http::Session& session,
                          std::shared_ptr<const BlockedCategories> blockedCategories, UrlStatusCompletion completion);

    // Candidates: the "status_message" text or texts when "status_code" is 1, then the "categories" texts; the
    // ones equal to a blocked category (exactly, case included) are the matches. Pure.
    static Judgement urlShouldBeBlockedJSON(const platform::json::Value& object,
                                            const std::vector<std::string>& blockedCategories);
    static Judgement urlShouldBeBlockedJSON(const platform::json::Value& object,
                                            const BlockedCategories& blockedCategories);

    // ---- the parts of urlStatus(), open for tests and fuzzing

    // What urlStatus() hands to its completion for what the transport delivered; writes its diagnostics.
    static UrlStatusResult urlStatusAnswer(const std::string& key, const std::optional<platform::http::Data>& data,
                                           std::optional<int> status,
                                           const std::optional<platform::http::TransportError>& error,
                                           const std::vector<std::string>& blockedCategories);
    static UrlStatusResult urlStatusAnswer(const std::string& key, const std::optional<platform::http::Data>& data,
                                           std::optional<int> status,
                                           const std::optional<platform::http::TransportError>& error,
                                           const BlockedCategories& blockedCategories);

    // RFC 3986: letters, digits, "-", ".", "_", "~" as they are; every other byte as "%XX", upper-case.
    static std::string percentEncoded(std::string_view text);

    // The request URL, or none when the host (name or IP literal, optional ":port") cannot stand in a URL.
    static std::optional<std::string> requestUrl(std::string_view host, std::string_view key);
};

}  // namespace selvane
