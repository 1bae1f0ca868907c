// A service's state record kept as its JSON text under "StateKey" in the user defaults. Both services store
// their state this way; each passes its own record type.
#pragma once

#include <string>

#include "kestrane/Sources/util/ToJson.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"

namespace kestrane::util {

inline constexpr const char* kStateKey = "StateKey";

// The stored record, or the default record (every flag false) when nothing, or nothing readable, is stored.
// Reading never stores anything. The "exists" line names the stored text when `logStoredText` is set.
template <class State>
State readStoredState(platform::defaults::UserDefaults& defaults, bool logStoredText) {
    auto text = defaults.string(kStateKey);
    if (!text) {
        platform::log::nslog("No State Exists, returning default state");
        return State();
    }
    platform::log::nslog(logStoredText ? "Some state already exists: " + *text : std::string("Some state already exists"));
    auto state = platform::json::decodeAs<State>(*text);
    if (!state) {
        platform::log::nslog("The stored state could not be read, returning default state: " + state.error());
        return State();
    }
    return *state;
}

// Replaces the stored record; the observers of "StateKey" run on this thread before it returns.
template <class State>
void writeStoredState(platform::defaults::UserDefaults& defaults, const State& state) {
    defaults.set(toJson(state), kStateKey);
    defaults.synchronize();
}

}  // namespace kestrane::util
