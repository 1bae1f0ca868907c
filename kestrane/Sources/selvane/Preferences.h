// The extension's persistent store: its state record and its whitelist, each one JSON text in the
// process's standard user defaults ("StateKey", "WhitelistedDomainsKey"), so both survive a restart.
//
// Static members only. Each single read and write is safe from any thread. Whoever reads the state to change
// it and store it again does so through updateState, which no other update or write of the state
// interleaves with, whichever thread it comes from. Every write of the state runs the observers of
// "StateKey" on the writing thread, and so reaches every client. A stored state text is decoded once, when
// it is first read; later reads of the same text log their line and hand out the decoded record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrane/Sources/kestrane-api/Events.h"
#include "kestrane/Sources/selvane/FilterState.h"
#include "platform/defaults/UserDefaults.h"

namespace selvane {

class Preferences {
public:
    Preferences() = delete;

    static constexpr const char* kWhitelistedDomainsKey = "WhitelistedDomainsKey";

    static platform::defaults::UserDefaults& sharedUserDefaults();

    // The stored state, or the all-false state when none (or none readable) is stored.
    static kestrane_api::EventOnStateChange state();
    // The same read (and log line), shared rather than copied, with the blocked categories ready for look-ups.
    static std::shared_ptr<const FilterState> currentState();
    static void setState(const kestrane_api::EventOnStateChange& state);
    // Reads the state as state() does, lets `change` alter it and stores it; returns what was stored.
    static kestrane_api::EventOnStateChange updateState(
        const std::function<void(kestrane_api::EventOnStateChange&)>& change);

    // The stored whitelist, or the empty list.
    static std::vector<std::string> whitelistedDomains();
    static void setWhitelistedDomains(const std::vector<std::string>& domains);
};

}  // namespace selvane
