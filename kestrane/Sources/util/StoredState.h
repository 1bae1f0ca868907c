// A service's state record kept as its JSON text under "StateKey" in the user defaults. Both services store
// their state this way; each passes its own record type.
//
// Threading: a single read or write is safe from any thread (the defaults layer's own guarantee). Several
// threads of one process read, change and write the record (the commands, the filter provider's start and
// stop, the start-up), so every such change goes through updateStoredState: one process-wide lock per record
// type serialises them with each other and with plain writes, so that no change puts back a record read
// before another change was written. The lock is recursive because the "StateKey" observers run inside the
// write, on the writing thread, and may read or store the record again. Reads do not take it: the flows read
// the record on every packet and never wait for a writer's observers.
#pragma once

#include <mutex>
#include <string>

#include "kestrane/Sources/util/ToJson.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"

namespace kestrane::util {

inline constexpr const char* kStateKey = "StateKey";

// One per record type and process.
template <class State>
std::recursive_mutex& storedStateMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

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
    std::lock_guard lock(storedStateMutex<State>());
    defaults.set(toJson(state), kStateKey);
    defaults.synchronize();
}

// Reads the record (logging as readStoredState does), lets `change` alter it and writes it back, with no
// other update or write of this record type in between. Returns what was written.
template <class State, class Change>
State updateStoredState(platform::defaults::UserDefaults& defaults, bool logStoredText, Change&& change) {
    std::lock_guard lock(storedStateMutex<State>());
    State state = readStoredState<State>(defaults, logStoredText);
    change(state);
    writeStoredState(defaults, state);
    return state;
}

}  // namespace kestrane::util
