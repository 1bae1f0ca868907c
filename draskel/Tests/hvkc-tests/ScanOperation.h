/* Test support: one scan operation through hvkc in the daemon's calling order, written in C as a C caller
 * of the bridge would be. */
#ifndef DRASKEL_HVKC_TESTS_SCAN_OPERATION_H
#define DRASKEL_HVKC_TESTS_SCAN_OPERATION_H

#include <stdint.h>

#include "draskel/Sources/hvkc/hvkc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the whole operation and releases its context; returns the init status. */
int32_t run_scan_operation(hvkc_log_callback log, hvkc_threat_callback threat, const char* signatures_folder,
                           const char* update_library, const char* scan_library);

#ifdef __cplusplus
}
#endif

#endif
