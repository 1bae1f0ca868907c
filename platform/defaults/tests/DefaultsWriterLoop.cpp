// Test program: writes the standard defaults in a loop until it is killed (see DefaultsWriterLoop.h).
#include "platform/defaults/tests/DefaultsWriterLoop.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"

using namespace platform;

int main() {
    auto& defaults = defaults::UserDefaults::standard();
    std::uint64_t n = 0;
    if (auto stored = defaults.string(defaults::writer_loop::key)) {
        auto number = defaults::writer_loop::number(*stored);
        if (!number) {
            log::nslog("The stored loop value is not whole");
            return 2;
        }
        n = *number;
    }
    // Bounded, so that a test that lost track of it cannot leave it running for long.
    for (int round = 0; round < 100000; ++round) {
        ++n;
        defaults.set(defaults::writer_loop::value(n), defaults::writer_loop::key);
        if (!defaults.synchronize()) return 1;
        log::print(std::to_string(n));
    }
    return 0;
}
