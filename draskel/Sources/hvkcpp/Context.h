// The bridge's per-operation context: the two engine controllers and the scanner of one scan operation.
//
// A plain record that C code can hold through an opaque pointer. The bridge allocates it with calloc, so
// its caller releases it with free() once the three free functions have emptied its slots; the context owns
// whatever its slots hold. One thread uses a context at a time, except for the bridge's stop, which may come
// from another thread: the bridge changes the slots and the stop mark under one lock of its own
// (Bridge.h).
#pragma once

#include "draskel/Sources/hvkcpp/ql-include/QL_Scan_Controller.h"
#include "draskel/Sources/hvkcpp/ql-include/QL_Update_Controller_N.h"

namespace hvkcpp {

struct Context {
    QL_Update_Controller_N* updateController;
    QL_Scan_Controller* scanController;
    QL_Scan_Controller::Scanner* scanner;
    // Set by the bridge's stop: what the context holds is stopped, and what it gets later is stopped at once.
    bool stopRequested;

    // A new context with all three slots empty, or null when memory ran out.
    static Context* createUninitializedContext();
};

}  // namespace hvkcpp
