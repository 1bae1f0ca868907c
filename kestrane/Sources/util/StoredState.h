// A service's state record kept as its JSON text under "StateKey" in the user defaults. Both services store
// their state this way; each passes its own record type.
//
// Threading: a single read or write is safe from any thread (the defaults layer's own guarantee). Several
// threads of one process read, change and write the record (the commands, the filter provider's start and
// stop, the start-up), so every such change goes through updateStoredState: one process-wide lock per record
// type serialises them with each other and with plain writes, so that no change puts back a record read
// before another change was written. The lock is recursive because the "StateKey" observers run inside the
// write, on the writing thread, and may read or store the record again. Reads do not take it: the flows read
// the record on every packet and never wait for a writer's observers. A read decodes the stored text only
// when it differs from the one read before (StoredStateDecoder), and hands out the decoded record shared;
// its lock is held only to compare texts, and while a new text is decoded.
#pragma once

#include <memory>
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

// What a stored text reads as, kept beside that text so that a text is decoded once however often it is
// read: `Reading` is the record type itself or a type derived from it that adds what its readers derive
// from the record once (built from the decoded record). One per record and reading type and process.
template <class State, class Reading>
class StoredStateDecoder {
public:
    struct Outcome {
        std::shared_ptr<const Reading> reading;  // the default record when the text does not decode
        std::string error;                        // why it does not; empty when it does
    };

    static StoredStateDecoder& shared() {
        static StoredStateDecoder* decoder = new StoredStateDecoder;  // never destroyed: readers may outlive exit
        return *decoder;
    }

    static std::shared_ptr<const Reading> defaultReading() {
        static const auto reading = std::make_shared<const Reading>(State());
        return reading;
    }

    // The text's reading. The defaults hand out one shared object per write, so an unchanged text is known
    // at once; a write of an equal text costs one comparison, any other text one decode.
    Outcome decode(const std::shared_ptr<const std::string>& text) {
        std::lock_guard lock(mutex_);
        if (text != text_) {
            if (!text_ || *text != *text_) {
                auto state = platform::json::decodeAs<State>(*text);
                if (state) {
                    last_ = {std::make_shared<const Reading>(std::move(*state)), std::string()};
                } else {
                    last_ = {defaultReading(), state.error()};
                }
            }
            text_ = text;
        }
        return last_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const std::string> text_;
    Outcome last_;
};

// The stored record as `Reading`, or the default record (every flag false) when nothing, or nothing
// readable, is stored. Every call reads the stored text and logs its lines; the text is decoded only when
// it changed. Reading never stores anything. The "exists" line names the stored text when `logStoredText`
// is set.
template <class State, class Reading = State>
std::shared_ptr<const Reading> readSharedStoredState(platform::defaults::UserDefaults& defaults, bool logStoredText) {
    using Decoder = StoredStateDecoder<State, Reading>;
    std::shared_ptr<const std::string> text = defaults.sharedString(kStateKey);
    if (!text) {
        platform::log::nslog("No State Exists, returning default state");
        return Decoder::defaultReading();
    }
    if (logStoredText)
        platform::log::nslog("Some state already exists: " + *text);
    else
        platform::log::nslog("Some state already exists");
    auto outcome = Decoder::shared().decode(text);
    if (!outcome.error.empty())
        platform::log::nslog("The stored state could not be read, returning default state: " + outcome.error);
    return std::move(outcome.reading);
}

// The same as a record of its own.
template <class State, class Reading = State>
State readStoredState(platform::defaults::UserDefaults& defaults, bool logStoredText) {
    return State(*readSharedStoredState<State, Reading>(defaults, logStoredText));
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
template <class State, class Reading = State, class Change>
State updateStoredState(platform::defaults::UserDefaults& defaults, bool logStoredText, Change&& change) {
    std::lock_guard lock(storedStateMutex<State>());
    State state = readStoredState<State, Reading>(defaults, logStoredText);
    change(state);
    writeStoredState(defaults, state);
    return state;
}

}  // namespace kestrane::util
