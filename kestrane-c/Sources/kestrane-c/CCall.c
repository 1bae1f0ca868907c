/* The callback trampoline of libkestrane: every event reaches the host through it. */
#include "vx/kestrane.h"

__attribute__((visibility("default"))) void c_call(void* context, vx_event_callback callback, const char* text) {
    if (callback) callback(context, text);
}
