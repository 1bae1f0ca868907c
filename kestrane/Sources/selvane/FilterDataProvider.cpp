/*
 * Implements the filter provider's callbacks. Start applies settings that route outbound flows
 * here, begins following the stored whitelist and marks the service available; stop does the
 * reverse. Each flow's first outbound bytes pass a chain of cheap allowances before the shared
 * verdict cache is asked and waited for: filtering off, local-service or reverse-lookup suffix, no
 * dot, or an exact or wildcard whitelist match. The whitelist sits in a holder shared with the
 * observation handler and is replaced as one immutable set, so a flow reads a single consistent
 * snapshot.
 */
#include "kestrane/Sources/selvane/FilterDataProvider.h"

#include <chrono>

#include "kestrane/Sources/kestrane-api/Events.h"
#include "kestrane/Sources/selvane/HostFilter.h"
#include "kestrane/Sources/selvane/Preferences.h"
#include "kestrane/Sources/util/HostnameExtraction.h"
#include "kestrane/Sources/util/TextForms.h"
#include "kestrane/Sources/util/ToJson.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/netext/ProviderRegistry.h"

namespace selvane {

namespace {

using namespace platform::netext;
using platform::log::nslog;

// The longest a flow waits for HostFilter before it is allowed anyway; the provider thread is
// blocked meanwhile.
constexpr auto kVerdictWait = std::chrono::seconds(10);
// How many outbound bytes the system hands to handleOutboundData, enough to read a host name or
// URL from the start of the flow.
constexpr std::size_t kPeekOutboundBytes = 1000;

// True when text ends with tail; an empty tail always matches.
bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// One verdict handed from the cache's completion to the waiting flow. A completion that comes after the
// wait has given up still lands here, and nobody reads it.
struct VerdictHandOff {
    // Signalled once by the completion; the flow waits on it with a deadline.
    platform::dispatch::Semaphore signalled;
    // Written before the signal, so a reader that saw the signal sees the verdict too.
    bool blocked = false;
    std::optional<std::vector<std::string>> categories;
};

// Stores the state as read, with "callbackName" "onStateChange" and the given availability. The commands
// change the state on other threads meanwhile; updateState keeps this from putting back what they replaced.
void restoreState(bool nativeServiceAvailable) {
    // The closure edits the stored record in place, so fields the commands changed meanwhile are
    // kept.
    Preferences::updateState([nativeServiceAvailable](kestrane_api::EventOnStateChange& state) {
        state.callbackName = "onStateChange";
        state.payload.nativeServiceAvailable = nativeServiceAvailable;
    });
}

}  // namespace

// Returns the shared pointer under the lock; the set itself is never changed afterwards, so the
// caller reads it unlocked.
FilterDataProvider::Whitelist FilterDataProvider::WhitelistHolder::get() const {
    std::lock_guard lock(mutex);
    return domains;
}

void FilterDataProvider::WhitelistHolder::set(Whitelist next) {
    std::lock_guard lock(mutex);
    // Swapping under the lock lets the old set be released after the lock is dropped, when `next`
    // goes out of scope.
    domains.swap(next);
}

FilterDataProvider::FilterDataProvider(EventSender sendEvent)
    : sendEvent_(std::move(sendEvent)), whitelist_(std::make_shared<WhitelistHolder>()) {
    // Loaded at construction because startFilter observes only later changes: its observation has
    // initial set to false.
    auto stored = Preferences::whitelistedDomains();
    whitelist_->set(std::make_shared<const std::unordered_set<std::string>>(stored.begin(), stored.end()));
}

FilterDataProvider::~FilterDataProvider() = default;

void FilterDataProvider::registerProviderClass(EventSender sendEvent) {
    static std::once_flag once;
    // Only the first call registers; the sender of any later call is dropped. The lambda moves the
    // sender into the factory, so every provider made gets a copy.
    std::call_once(once, [&sendEvent] {
        platform::netext::registerProviderClass(kFilterDataProviderClassName, [sendEvent = std::move(sendEvent)] {
            return std::make_shared<FilterDataProvider>(sendEvent);
        });
    });
}

void FilterDataProvider::startFilter(ErrorCompletion completionHandler) {
    nslog("Starting Filtering");
    setFilter(std::move(completionHandler));
    {
        // Guards the observation against a concurrent stopFilter invalidating it.
        std::lock_guard lock(observationMutex_);
        whitelistObservation_ = Preferences::sharedUserDefaults().observe(
            Preferences::kWhitelistedDomainsKey, {.initial = false, .newValue = true},
            [holder = whitelist_](const platform::defaults::KeyValueChange& change) { observeValue(*holder, change); });
    }
    // Marks the service available only after the observation is in place.
    restoreState(true);
}

void FilterDataProvider::stopFilter(NEProviderStopReason, StopCompletion completionHandler) {
    restoreState(false);
    {
        std::lock_guard lock(observationMutex_);
        whitelistObservation_.invalidate();
    }
    // An empty completion is tolerated.
    if (completionHandler) completionHandler();
}

void FilterDataProvider::setFilter(ErrorCompletion completionHandler) {
    NENetworkRule everyOutbound{std::nullopt, 0, std::nullopt, 0, NENetworkRuleProtocol::any,
                                NETrafficDirection::outbound};
    // One rule over all outbound traffic of any protocol, with action remediate; everything else
    // is allowed.
    NEFilterSettings settings{{NEFilterRule{everyOutbound, NEFilterAction::remediate}}, NEFilterAction::allow};
    apply(settings, [completionHandler = std::move(completionHandler)](std::optional<platform::foundation::NSError> error) {
        // The error is logged here and still passed on to the caller.
        if (error) nslog("Tarlo Pimsey: Failed to apply filter settings: " + error->description);
        if (completionHandler) completionHandler(std::move(error));
    });
}

NEFilterNewFlowVerdict FilterDataProvider::handleNewFlow(const NEFilterFlow&) {
    // Inbound data is not filtered; outbound data is, with the first kPeekOutboundBytes bytes
    // delivered to handleOutboundData.
    return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, kPeekOutboundBytes);
}

NEFilterDataVerdict FilterDataProvider::handleOutboundData(const NEFilterFlow& flow, std::size_t,
                                                           std::span<const std::uint8_t> readBytes) {
    // The state is read afresh for every flow, so turning filtering off takes effect on the next
    // flow.
    if (!Preferences::currentState()->payload.isFiltering) return NEFilterDataVerdict::allow();

    auto [hostname, url] = kestrane::util::extractHostnameAndUrl(flow, readBytes);
    nslog("Detected outbound flow on hostname: " + hostname);

    if (endsWith(hostname, "_tcp.local")) {
        nslog("Allowing outbound traffic since hostname has suffix _tcp.local");
        return NEFilterDataVerdict::allow();
    }
    if (endsWith(hostname, "in-addr.arpa")) {
        nslog("Allowing outbound traffic since hostname has suffix in-addr.arpa");
        return NEFilterDataVerdict::allow();
    }
    // An empty host name also has no dot and is allowed here.
    std::size_t dot = hostname.find('.');
    if (dot == std::string::npos) {
        nslog("Allowing outbound traffic since no hostname could be identified");
        return NEFilterDataVerdict::allow();
    }
    // One snapshot for both look-ups, even if the whitelist changes meanwhile.
    Whitelist whitelist = whitelist_->get();
    if (whitelist->contains(hostname)) {
        nslog("Allowing outbound traffic since hostname is whitelisted as " + hostname);
        return NEFilterDataVerdict::allow();
    }
    std::string wildcard = "*" + hostname.substr(dot);
    if (whitelist->contains(wildcard)) {
        nslog("Allowing outbound traffic since hostname is whitelisted as " + wildcard);
        return NEFilterDataVerdict::allow();
    }

    const auto deadline = platform::dispatch::deadlineAfter(kVerdictWait);
    // Shared with the completion, so a completion arriving after the deadline still writes into a
    // live object.
    auto handOff = std::make_shared<VerdictHandOff>();
    // The full URL is preferred as the key when extraction found one.
    HostFilter::shared().check(url ? *url : hostname,
                               [handOff](bool blocked, std::optional<std::vector<std::string>> categories) {
                                   handOff->blocked = blocked;
                                   handOff->categories = std::move(categories);
                                   handOff->signalled.signal();
                               });
    // A timeout, or an answer that is not blocked, allows the flow: no answer never drops traffic.
    if (!handOff->signalled.wait(deadline) || !handOff->blocked) return NEFilterDataVerdict::allow();

    // A blocked verdict without categories is reported with an empty list.
    std::vector<std::string> categories = handOff->categories.value_or(std::vector<std::string>{});
    nslog("Blocked " + hostname + " because it is matching categories " + kestrane::util::bracketed(categories));
    // Only a blocked flow raises an event; allowed flows send nothing.
    if (sendEvent_)
        sendEvent_(kestrane::util::toJson(kestrane_api::EventOnBlockedContent(hostname, std::move(categories))));
    return NEFilterDataVerdict::drop();
}

void FilterDataProvider::observeValue(const platform::defaults::KeyValueChange& change) {
    observeValue(*whitelist_, change);
}

// Static so the observation handler can run it through the holder alone, without the provider.
void FilterDataProvider::observeValue(WhitelistHolder& holder, const platform::defaults::KeyValueChange& change) {
    // A removed key carries no new value: the whitelist stays as it was.
    if (!change.newValue) return;
    std::string error;
    auto value = platform::json::parse(*change.newValue, &error);
    // Both a parse failure and a value that is not a list of texts leave domains empty.
    auto domains = value ? platform::json::asTextList(*value) : std::nullopt;
    if (!domains) {
        nslog("The whitelisted domains could not be read, keeping the whitelist as it was: " +
              (value ? std::string("not an array of strings") : error));
        return;
    }
    holder.set(std::make_shared<const std::unordered_set<std::string>>(domains->begin(), domains->end()));
}

// Returns a copy of the current set, so the caller is unaffected by later swaps.
std::unordered_set<std::string> FilterDataProvider::applicationWhitelistDomains() const { return *whitelist_->get(); }

}  // namespace selvane
