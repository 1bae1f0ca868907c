// The C functions that libdraskel exports. Compiled into the shared library only: an executable that
// carries the library's code calls the module's functions directly.
#include "draskel/Sources/draskel/Draskel.h"
#include "vx/draskel.h"

extern "C" {

void vx_process_scanning_initialize(void* context, vx_event_callback callback, const char* options_json) {
    draskel::initialize(context, callback, options_json);
}

void vx_process_scanning_execute_commands(const char* commands_json) { draskel::executeCommands(commands_json); }

}  // extern "C"
