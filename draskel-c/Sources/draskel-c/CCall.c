/* The callback trampoline of libdraskel: every event reaches the host through it. */
#include "vx/draskel.h"

__attribute__((visibility("default"))) void c_call(void* context, vx_event_callback callback, const char* text) {
    if (callback) callback(context, text);
}
