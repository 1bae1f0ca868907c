#include "draskel/Sources/halvek/Preferences.h"

#include "kestrane/Sources/util/StoredState.h"

namespace halvek {

platform::defaults::UserDefaults& Preferences::sharedUserDefaults() {
    static platform::defaults::UserDefaults& defaults = platform::defaults::UserDefaults::standard();
    return defaults;
}

draskel_api::EventOnStateChange Preferences::state() {
    // The daemon names the stored text in its "exists" line.
    return kestrane::util::readStoredState<draskel_api::EventOnStateChange>(sharedUserDefaults(), true);
}

void Preferences::setState(const draskel_api::EventOnStateChange& state) {
    kestrane::util::writeStoredState(sharedUserDefaults(), state);
}

}  // namespace halvek
