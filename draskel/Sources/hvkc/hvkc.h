/* The bridge as the daemon calls it: twelve C functions over an opaque context, each forwarding to its
 * namesake in hvkcpp (draskel/Sources/hvkcpp/Bridge.h), which says what each does.
 *
 * Calling order for one scan operation: create the context; create the updater, download, install; create
 * the scan controller and init it; only when init returned 0: create the scanner, scan, free the scanner;
 * then free the updater, close and free the scan controller; finally release the context with free().
 * One thread uses a context at a time, but hvkc_stop may come from another thread at any time until the
 * context is released. Both callbacks are called synchronously on the calling thread; their texts are
 * NUL-terminated UTF-8, valid only during the call. Usable from C and C++. */
#ifndef DRASKEL_HVKC_H
#define DRASKEL_HVKC_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hvkc_context hvkc_context;

typedef void (*hvkc_log_callback)(const char* text);
typedef void (*hvkc_threat_callback)(const char* description, const char* reason);

hvkc_context* hvkc_create_unitialized_context(void);
/* The updater borrows signatures_folder: keep it alive until hvkc_updater_free has returned. */
void hvkc_create_updater(hvkc_context* context, hvkc_log_callback log, const char* signatures_folder,
                         const char* update_library_path);
uint32_t hvkc_updater_download(hvkc_context* context, hvkc_log_callback log);
uint32_t hvkc_updater_install(hvkc_context* context, hvkc_log_callback log);
void hvkc_updater_free(hvkc_context* context, hvkc_log_callback log);
void hvkc_create_scan_controller(hvkc_context* context, hvkc_log_callback log);
int32_t hvkc_scan_controller_init(hvkc_context* context, hvkc_log_callback log, const char* signatures_folder,
                                  const char* scan_library_path);
void hvkc_create_scanner(hvkc_context* context, hvkc_log_callback log, hvkc_threat_callback threat);
bool hvkc_scanner_scan_memory(hvkc_context* context, hvkc_log_callback log);
void hvkc_scanner_free(hvkc_context* context, hvkc_log_callback log);
bool hvkc_scan_controller_close(hvkc_context* context, hvkc_log_callback log);
void hvkc_scan_controller_free(hvkc_context* context, hvkc_log_callback log);
/* Stops the context's running download (through the update library's stop entry point) and scan; an updater
 * or scanner made on it later is stopped at once. Returns at once; the stopped calls return their failure,
 * and the caller goes on with the free calls as usual. */
void hvkc_stop(hvkc_context* context, hvkc_log_callback log);

#ifdef __cplusplus
}
#endif

#endif
