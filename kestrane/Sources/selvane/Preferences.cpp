/*
 * Implements the store on one shared standard user-defaults object. The state record is read,
 * shared, changed and written through the util stored-state helpers. The whitelist is a JSON list
 * of texts that this file writes and parses itself. Reads of the whitelist fall back to an empty
 * list instead of failing. Every whitelist write is followed by a synchronize call on the same
 * object.
 */
#include "kestrane/Sources/selvane/Preferences.h"

#include "kestrane/Sources/util/StoredState.h"
#include "kestrane/Sources/util/ToJson.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"

namespace selvane {

platform::defaults::UserDefaults& Preferences::sharedUserDefaults() {
    // This is a function-local static, so it is bound once on first use, with thread-safe
    // initialisation guaranteed by the language. Every later call returns that same reference.
    static platform::defaults::UserDefaults& defaults = platform::defaults::UserDefaults::standard();
    return defaults;
}

kestrane_api::EventOnStateChange Preferences::state() {
    return kestrane::util::readStoredState<kestrane_api::EventOnStateChange, FilterState>(sharedUserDefaults(), false);
}

std::shared_ptr<const FilterState> Preferences::currentState() {
    return kestrane::util::readSharedStoredState<kestrane_api::EventOnStateChange, FilterState>(sharedUserDefaults(),
                                                                                             false);
}

void Preferences::setState(const kestrane_api::EventOnStateChange& state) {
    kestrane::util::writeStoredState(sharedUserDefaults(), state);
}

kestrane_api::EventOnStateChange Preferences::updateState(
    const std::function<void(kestrane_api::EventOnStateChange&)>& change) {
    return kestrane::util::updateStoredState<kestrane_api::EventOnStateChange, FilterState>(sharedUserDefaults(), false,
                                                                                          change);
}

std::vector<std::string> Preferences::whitelistedDomains() {
    auto text = sharedUserDefaults().string(kWhitelistedDomainsKey);
    if (!text) {
        platform::log::nslog("No whitelisted domains exists, returning default domains");
        return {};
    }
    platform::log::nslog("Some whitelisted domains already exists");
    std::string error;
    auto value = platform::json::parse(*text, &error);
    // A parse failure and a parse that yields anything other than a list of texts both end up with
    // no domains here. The log line below tells the two cases apart by whether value is present.
    auto domains = value ? platform::json::asTextList(*value) : std::nullopt;
    if (!domains) {
        platform::log::nslog("The stored whitelisted domains could not be read, returning default domains: " +
                             (value ? std::string("not an array of strings") : error));
        return {};
    }
    return *domains;
}

void Preferences::setWhitelistedDomains(const std::vector<std::string>& domains) {
    // The list is stored as JSON text, the form that whitelistedDomains parses back.
    sharedUserDefaults().set(kestrane::util::toJson(domains), kWhitelistedDomainsKey);
    sharedUserDefaults().synchronize();
}

}  // namespace selvane
