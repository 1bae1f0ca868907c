// The daemon's persistent store: its state record as one JSON text under "StateKey" in the process's
// standard user defaults, so scanning stays switched on or off across restarts.
//
// Static members only; each single read and write is safe from any thread. Every write of the state runs
// the observers of "StateKey" on the writing thread (the start-up's observer broadcasts the state and asks
// for a scan operation).
#pragma once

#include "draskel/Sources/draskel-api/Events.h"
#include "platform/defaults/UserDefaults.h"

namespace halvek {

class Preferences {
public:
    Preferences() = delete;

    static platform::defaults::UserDefaults& sharedUserDefaults();

    // The stored state, or the all-false state when none (or none readable) is stored.
    static draskel_api::EventOnStateChange state();
    static void setState(const draskel_api::EventOnStateChange& state);
};

}  // namespace halvek
