/*
 * Builds the URL-status request, sends it through the caller's HTTP session, and turns what the
 * transport delivers into the values passed to the completion. urlStatus checks the configured
 * host and forms the URL, then starts a data task. The task's callback hands the bytes to
 * urlStatusAnswer, which screens size, transport error, HTTP status and JSON shape before judge
 * picks the matching categories. The blocked categories travel behind a shared pointer, so their
 * look-up form lasts until the answer is judged. The vector overloads of urlStatus and
 * urlStatusAnswer always convert to that form.
 */
#include "kestrane/Sources/selvane/QuillonApi.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/text/Utf8.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"

namespace selvane {

namespace json = platform::json;
namespace http = platform::http;

namespace {

// This is the RFC 3986 unreserved set, and only these characters pass through percentEncoded
// unchanged. A byte above 0x7F falls outside every range whether char is signed or not.
bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void dataTaskError() { platform::log::print("DataTask error \n"); }

}  // namespace

std::string QuillonApi::percentEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Each input byte yields at most three output characters, so this reserve covers the longest
    // possible result.
    out.reserve(text.size() * 3);
    for (char c : text) {
        if (isUnreserved(c)) {
            out += c;
        } else {
            // The byte is cast to unsigned char first so it splits into exactly two hex digits.
            // For example, a space (0x20) becomes "%20" and byte 0xC3 becomes "%C3".
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> QuillonApi::requestUrl(std::string_view host, std::string_view key) {
    // Nothing in the host may change the URL's path or query or smuggle in user information.
    if (!platform::installation::isUrlStatusHost(host)) return std::nullopt;
    return "https://" + std::string(host) + "/url/status?url=" + percentEncoded(key);
}

namespace {

// Candidates: the "status_message" text or texts when "status_code" is 1, then the "categories" texts; the
// ones that `isBlocked` takes are the matches, in candidate order.
template <class IsBlocked>
QuillonApi::Judgement judge(const json::Value& object, IsBlocked&& isBlocked) {
    std::vector<std::string> matched;
    auto consider = [&](const json::Value& candidate) {
        // get_ref throws on a non-string, so consider must only ever see text values. The message
        // branch checks is_string first, and considerTexts checks every element before it
        // considers any.
        const auto& text = candidate.get_ref<const std::string&>();
        if (isBlocked(text)) matched.push_back(text);
    };
    auto considerTexts = [&](const json::Value& list) {
        // A list with any non-text element is skipped as a whole rather than judged in part.
        if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const json::Value& e) { return e.is_string(); }))
            return;
        for (const json::Value& e : list) consider(e);
    };
    if (object.is_object()) {
        // asInteger yields none for a value that is not an integer, so any code other than exactly
        // 1 leaves the status message out.
        if (auto code = object.find("status_code"); code != object.end() && json::asInteger(*code) == 1) {
            if (auto message = object.find("status_message"); message != object.end()) {
                if (message->is_string())
                    consider(*message);
                else
                    considerTexts(*message);
            }
        }
        // Categories are considered whatever the status code is, and always after the message, so
        // matches keep that order. A text that appears in both places is matched twice.
        if (auto categories = object.find("categories"); categories != object.end()) considerTexts(*categories);
    }
    // When nothing matches there is no list at all rather than an empty one.
    if (matched.empty()) return {false, std::nullopt};
    return {true, std::move(matched)};
}

}  // namespace

QuillonApi::Judgement QuillonApi::urlShouldBeBlockedJSON(const json::Value& object,
                                                         const std::vector<std::string>& blockedCategories) {
    // A short list (a handful of categories) is scanned; a long one gets a set.
    if (blockedCategories.size() > 16) return urlShouldBeBlockedJSON(object, BlockedCategories(blockedCategories));
    return judge(object, [&](const std::string& candidate) {
        return std::find(blockedCategories.begin(), blockedCategories.end(), candidate) != blockedCategories.end();
    });
}

QuillonApi::Judgement QuillonApi::urlShouldBeBlockedJSON(const json::Value& object,
                                                         const BlockedCategories& blockedCategories) {
    return judge(object, [&](const std::string& candidate) { return blockedCategories.contains(candidate); });
}

QuillonApi::UrlStatusResult QuillonApi::urlStatusAnswer(const std::string& key,
                                                        const std::optional<http::Data>& data,
                                                        std::optional<int> status,
                                                        const std::optional<http::TransportError>& error,
                                                        const std::vector<std::string>& blockedCategories) {
    return urlStatusAnswer(key, data, status, error, BlockedCategories(blockedCategories));
}

QuillonApi::UrlStatusResult QuillonApi::urlStatusAnswer(const std::string& key,
                                                        const std::optional<http::Data>& data,
                                                        std::optional<int> status,
                                                        const std::optional<http::TransportError>& error,
                                                        const BlockedCategories& blockedCategories) {
    UrlStatusResult nothing{key, std::nullopt, false, std::nullopt};
    // A real answer is a few hundred bytes; a larger one is not kept, judged or shown.
    if ((error && error->code == http::ErrorCode::dataLengthExceedsMaximum) ||
        (!error && data && data->size() > kMaximumAnswerBytes)) {
        platform::log::nslog("The URL-status answer for " + key + " is larger than " +
                             std::to_string(kMaximumAnswerBytes) + " bytes: it is not used");
        return nothing;
    }
    // Any other transport error yields the empty result without a log line.
    if (error) return nothing;
    // Only status 200 with a body goes on; for example, a 404 ends here even if it carried data.
    if (!data || !status || *status != 200) {
        dataTaskError();
        return nothing;
    }

    std::string parseError;
    std::optional<json::Value> root = json::parseDocument(*data, &parseError);
    if (!root) {
        // The parser may quote bytes of the body; standard output only ever receives UTF-8.
        platform::log::print("DataTask JSON error: " + platform::text::decodeUtf8Replacing(parseError) + "\n");
        platform::log::print("DataTask error: " + platform::text::decodeUtf8Replacing(*data) + "\n");
        dataTaskError();
        return nothing;
    }
    // A document that is not an object (an array or a number, say) or is an empty object counts as
    // no answer.
    if (!root->is_object() || root->empty()) {
        dataTaskError();
        return nothing;
    }
    auto code = root->find("status_code");
    std::optional<std::int64_t> value = code == root->end() ? std::nullopt : json::asInteger(*code);
    // status_code must be the integer 0 or 1, so a missing key or a 2 is rejected. Only 1 later
    // brings the status message into the judgement.
    if (!value || (*value != 0 && *value != 1)) {
        dataTaskError();
        return nothing;
    }

    Judgement judgement = urlShouldBeBlockedJSON(*root, blockedCategories);
    // Data is returned only on this path, so a caller that re-judges the bytes always holds ones
    // that passed every check above.
    return {key, *data, judgement.blocked, std::move(judgement.categories)};
}

void QuillonApi::urlStatus(const std::string& key, http::Session& session,
                           const std::vector<std::string>& blockedCategories, UrlStatusCompletion completion) {
    urlStatus(key, session, std::make_shared<const BlockedCategories>(blockedCategories), std::move(completion));
}

void QuillonApi::urlStatus(const std::string& key, http::Session& session,
                           std::shared_ptr<const BlockedCategories> blockedCategories,
                           UrlStatusCompletion completion) {
    // With no completion there is nothing to deliver the answer to, so nothing is sent and nothing
    // is posted to the callback thread.
    if (!completion) {
        platform::log::print("QuillonApi urlStatus called without a completion handler; nothing sent for " + key);
        return;
    }
    const auto& settings = platform::installation::settings();
    std::optional<std::string> url = requestUrl(settings.urlStatusHost, key);
    if (!url) {
        // Still on the callback thread, so a caller holding its own lock never sees the completion re-enter.
        session.runOnCallbackThread([key, completion = std::move(completion)] {
            completion(key, std::nullopt, false, std::nullopt);
        });
        return;
    }

    http::Request request{*url,
                          {{"Content-Type", "application/json"}, {"X-Quillon-ClientId", settings.urlStatusClientId}},
                          std::chrono::seconds(60)};
    // The callback captures the key by value and the categories by shared pointer, so neither
    // depends on the caller's objects still existing when the answer arrives.
    session.startDataTask(std::move(request),
                          [key, blockedCategories, completion = std::move(completion)](
                              std::optional<http::Data> data, std::optional<int> status,
                              std::optional<http::TransportError> error) {
                              UrlStatusResult r = urlStatusAnswer(key, data, status, error, *blockedCategories);
                              // The result's parts are moved into the completion, so the key, data
                              // and category list are handed over without copies.
                              completion(std::move(r.key), std::move(r.data), r.blocked, std::move(r.categories));
                          });
}

}  // namespace selvane
