// The extension's persistent store: its state record and its whitelist, each one JSON text in the
// process's standard user defaults ("StateKey", "WhitelistedDomainsKey"), so both survive a restart.
//
// Static members only. Each single read and write is safe from any thread; a read followed by a write is
// not atomic against another caller's (the command handler serialises its own). Every write of the state
// runs the observers of "StateKey" on the writing thread, and so reaches every client.
#pragma once

#include <string>
#include <vector>

#include "kestrane/Sources/kestrane-api/Events.h"
#include "platform/defaults/UserDefaults.h"

namespace selvane {

class Preferences {
public:
    Preferences() = delete;

    static constexpr const char* kWhitelistedDomainsKey = "WhitelistedDomainsKey";

    static platform::defaults::UserDefaults& sharedUserDefaults();

    // The stored state, or the all-false state when none (or none readable) is stored.
    static kestrane_api::EventOnStateChange state();
    static void setState(const kestrane_api::EventOnStateChange& state);

    // The stored whitelist, or the empty list.
    static std::vector<std::string> whitelistedDomains();
    static void setWhitelistedDomains(const std::vector<std::string>& domains);
};

}  // namespace selvane
