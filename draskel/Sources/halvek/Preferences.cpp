/*
 * Binds the daemon's state record to the standard user defaults through the shared stored-state
 * helpers. Reads and updates pass kLogStoredText, and writes go straight to the helper.
 */
#include "draskel/Sources/halvek/Preferences.h"

#include "kestrane/Sources/util/StoredState.h"

namespace halvek {

platform::defaults::UserDefaults& Preferences::sharedUserDefaults() {
    // A local static reference, so the standard defaults are looked up once and the initialisation
    // is thread-safe by the language's rules.
    static platform::defaults::UserDefaults& defaults = platform::defaults::UserDefaults::standard();
    return defaults;
}

// The daemon names the stored text in its "exists" line.
constexpr bool kLogStoredText = true;

draskel_api::EventOnStateChange Preferences::state() {
    return kestrane::util::readStoredState<draskel_api::EventOnStateChange>(sharedUserDefaults(), kLogStoredText);
}

void Preferences::setState(const draskel_api::EventOnStateChange& state) {
    kestrane::util::writeStoredState(sharedUserDefaults(), state);
}

draskel_api::EventOnStateChange Preferences::updateState(
    const std::function<void(draskel_api::EventOnStateChange&)>& change) {
    // The helper reads, applies change and stores the result as one step; setState writes without
    // reading first.
    return kestrane::util::updateStoredState<draskel_api::EventOnStateChange>(sharedUserDefaults(), kLogStoredText,
                                                                              change);
}

}  // namespace halvek
