/*
 * C-linkage face of the bridge: each exported hvkc_ function forwards its arguments to the hvkcpp
 * function with the same suffix and hands back its result unchanged. The opaque hvkc_context
 * pointer passes through as the bridge's untyped context. The typed log callback becomes a void
 * pointer on the way in, and Bridge.cpp turns it back before calling it. The threat callback keeps
 * its type, since hvkcpp takes it typed.
 */
#include "draskel/Sources/hvkc/hvkc.h"

#include "draskel/Sources/hvkcpp/Bridge.h"

namespace {

// Converts the function pointer into the void pointer form hvkcpp takes; a null callback stays
// null, and the bridge then logs to the system log.
void* untyped(hvkc_log_callback log) { return reinterpret_cast<void*>(log); }

}  // namespace

extern "C" {

// The result is an hvkcpp::Context from calloc seen through the opaque type, which is why a C
// caller releases it with free().
hvkc_context* hvkc_create_unitialized_context(void) {
    return static_cast<hvkc_context*>(hvkcpp::hvkcpp_create_unitialized_context());
}

void hvkc_create_updater(hvkc_context* context, hvkc_log_callback log, const char* signatures_folder,
                         const char* update_library_path) {
    hvkcpp::hvkcpp_create_updater(context, untyped(log), signatures_folder, update_library_path);
}

uint32_t hvkc_updater_download(hvkc_context* context, hvkc_log_callback log) {
    return hvkcpp::hvkcpp_updater_download(context, untyped(log));
}

uint32_t hvkc_updater_install(hvkc_context* context, hvkc_log_callback log) {
    return hvkcpp::hvkcpp_updater_install(context, untyped(log));
}

void hvkc_updater_free(hvkc_context* context, hvkc_log_callback log) {
    hvkcpp::hvkcpp_updater_free(context, untyped(log));
}

void hvkc_create_scan_controller(hvkc_context* context, hvkc_log_callback log) {
    hvkcpp::hvkcpp_create_scan_controller(context, untyped(log));
}

int32_t hvkc_scan_controller_init(hvkc_context* context, hvkc_log_callback log, const char* signatures_folder,
                                  const char* scan_library_path) {
    return hvkcpp::hvkcpp_scan_controller_init(context, untyped(log), signatures_folder, scan_library_path);
}

void hvkc_create_scanner(hvkc_context* context, hvkc_log_callback log, hvkc_threat_callback threat) {
    hvkcpp::hvkcpp_create_scanner(context, untyped(log), threat);
}

bool hvkc_scanner_scan_memory(hvkc_context* context, hvkc_log_callback log) {
    return hvkcpp::hvkcpp_scanner_scan_memory(context, untyped(log));
}

void hvkc_scanner_free(hvkc_context* context, hvkc_log_callback log) {
    hvkcpp::hvkcpp_scanner_free(context, untyped(log));
}

bool hvkc_scan_controller_close(hvkc_context* context, hvkc_log_callback log) {
    return hvkcpp::hvkcpp_scan_controller_close(context, untyped(log));
}

void hvkc_scan_controller_free(hvkc_context* context, hvkc_log_callback log) {
    hvkcpp::hvkcpp_scan_controller_free(context, untyped(log));
}

void hvkc_stop(hvkc_context* context, hvkc_log_callback log) { hvkcpp::hvkcpp_stop(context, untyped(log)); }

}  // extern "C"
