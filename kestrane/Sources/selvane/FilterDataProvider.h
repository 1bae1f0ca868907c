// The content filter: Selvane's filter data provider. The system (here the netext provider host) makes it
// from the class name "FilterDataProvider" in the extension bundle's Info.plist, starts it, asks it about
// the first outbound bytes of every flow and stops it.
//
// Each flow is allowed while filtering is off, when its host is a local service, a reverse-lookup name, has
// no dot or is whitelisted; otherwise the verdict cache (HostFilter) is asked and waited for at most 10
// seconds. A blocked flow is logged, reported to the clients as an "onBlockedContent" event and dropped.
// While started, the provider follows the stored whitelist and marks the service available in the stored
// state.
//
// Threading: the flow callbacks, start and stop run on the provider thread (NEFilterDataProvider.h); a flow
// blocks it for at most 10 seconds. The whitelist observation runs on whichever thread stored the
// whitelist, at the same time as flows: the whitelist is swapped whole under a lock, and each flow reads one
// set.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "kestrane/Sources/kestrane-api/EventCallback.h"
#include "platform/defaults/KeyValueObservation.h"
#include "platform/netext/NEFilterDataProvider.h"

namespace selvane {

// The provider class name that the extension's Info.plist gives.
inline constexpr const char* kFilterDataProviderClassName = "FilterDataProvider";

class FilterDataProvider : public platform::netext::NEFilterDataProvider {
public:
    // Sends one event text to every connected client, from the provider thread. Empty: events are not sent.
    using EventSender = kestrane_api::EventCallback;

    // Loads the stored whitelist; blocked flows are reported through `sendEvent`.
    explicit FilterDataProvider(EventSender sendEvent = {});
    ~FilterDataProvider() override;

    // Registers the class with the netext registry under kFilterDataProviderClassName, each provider made
    // with `sendEvent`; the extension calls it before NEProvider::startSystemExtensionMode(). Later calls
    // change nothing.
    static void registerProviderClass(EventSender sendEvent = {});

    void startFilter(ErrorCompletion completionHandler) override;
    void stopFilter(platform::netext::NEProviderStopReason reason, StopCompletion completionHandler) override;
    platform::netext::NEFilterNewFlowVerdict handleNewFlow(const platform::netext::NEFilterFlow& flow) override;
    platform::netext::NEFilterDataVerdict handleOutboundData(const platform::netext::NEFilterFlow& flow,
                                                             std::size_t readBytesStartOffset,
                                                             std::span<const std::uint8_t> readBytes) override;

    // Applies the filter settings; the completion gets the apply's error, or nothing.
    void setFilter(ErrorCompletion completionHandler);

    // A change of the stored whitelist, as the observation of "WhitelistedDomainsKey" reports it.
    void observeValue(const platform::defaults::KeyValueChange& change);

    // The whitelist as this provider sees it now.
    std::unordered_set<std::string> applicationWhitelistDomains() const;

private:
    using Whitelist = std::shared_ptr<const std::unordered_set<std::string>>;

    // Shared with the observation's handler, which may still be running on a writing thread while the
    // provider goes away.
    struct WhitelistHolder {
        mutable std::mutex mutex;
        Whitelist domains;
        Whitelist get() const;
        void set(Whitelist next);
    };

    static void observeValue(WhitelistHolder& holder, const platform::defaults::KeyValueChange& change);

    const EventSender sendEvent_;
    std::shared_ptr<WhitelistHolder> whitelist_;
    std::mutex observationMutex_;
    platform::defaults::KeyValueObservation whitelistObservation_;
};

}  // namespace selvane
