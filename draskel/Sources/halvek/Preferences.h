// The daemon's persistent store: its state record as one JSON text under "StateKey" in the process's
// standard user defaults, so scanning stays switched on or off across restarts.
//
// Static members only; each single read and write is safe from any thread, and whoever reads the state to
// change it and store it again does so through updateState, which no other update or write of the state
// interleaves with. Every write of the state runs the observers of "StateKey" on the writing thread (the
// start-up's observer broadcasts the state and asks for a scan operation).
#pragma once

#include <functional>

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
    // Reads the state as state() does, lets `change` alter it and stores it; returns what was stored.
    static draskel_api::EventOnStateChange updateState(
        const std::function<void(draskel_api::EventOnStateChange&)>& change);
};

}  // namespace halvek
