// The C functions that libkestrane exports. Compiled into the shared library only: an executable that
// carries the library's code calls the module's functions directly.
#include "vx/kestrane.h"
#include "kestrane/Sources/kestrane/Kestrane.h"

extern "C" {

void vx_content_filtering_initialize(void* context, vx_event_callback callback, const char* options_json) {
    kestrane::initialize(context, callback, options_json);
}

void vx_content_filtering_execute_commands(const char* commands_json) { kestrane::executeCommands(commands_json); }

}  // extern "C"
