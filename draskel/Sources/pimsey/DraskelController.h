// The exerciser's one use of the library code that it carries: a single initialise call with fixed options,
// the context text "PimseyContext" and a callback that logs every event as "Received event: ". The callback
// runs on whatever thread the library produced the event on (an XPC connection's queue, "lib-calls"), also
// while the console prints; it touches nothing but the log.
#pragma once

namespace pimsey {

class DraskelController {
public:
    // Stores the options and the callback in the library; connects to nothing.
    void initialize();
};

}  // namespace pimsey
