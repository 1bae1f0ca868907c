/*
 * Runs one scan operation on a fresh context in the daemon's order: create the updater, download
 * and install, then create and initialise the scan controller. It scans only when init returns 0,
 * then frees the updater, closes and frees the controller and frees the context. The download and
 * install results are not checked. It returns the init status, or -1 when no context could be
 * made.
 */
#include "draskel/Tests/hvkc-tests/ScanOperation.h"

#include <stdlib.h>

int32_t run_scan_operation(hvkc_log_callback log, hvkc_threat_callback threat, const char* signatures_folder,
                           const char* update_library, const char* scan_library) {
    hvkc_context* context = hvkc_create_unitialized_context();
    if (!context) return -1;
    hvkc_create_updater(context, log, signatures_folder, update_library);
    hvkc_updater_download(context, log);
    hvkc_updater_install(context, log);
    hvkc_create_scan_controller(context, log);
    int32_t status = hvkc_scan_controller_init(context, log, signatures_folder, scan_library);
    if (status == 0) {
        hvkc_create_scanner(context, log, threat);
        hvkc_scanner_scan_memory(context, log);
        hvkc_scanner_free(context, log);
    }
    hvkc_updater_free(context, log);
    hvkc_scan_controller_close(context, log);
    hvkc_scan_controller_free(context, log);
    free(context);
    return status;
}
