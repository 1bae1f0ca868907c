// The working side of the bridge between the daemon's operation code and the engine controllers: twelve
// plain functions over a Context, which hvkc exports with C linkage under the prefix "hvkc_".
//
// The context and the log callback arrive untyped (as C hands them over) and are turned back into their
// types here. Every function but the first passes its own name to the log callback before anything else.
// Results of the controllers pass through unchanged. Functions called on an empty slot, or without a
// context, log why and do nothing (the download and install then answer "no updater", the init a nonzero
// status, the scan and close false).
//
// Threading: one thread uses a context at a time, from the daemon's scan queue, except hvkcpp_stop, which
// may be called from any other thread while the context exists. So the functions that fill or empty a slot
// do it under one process-wide lock, which hvkcpp_stop holds while it stops what the slots hold; nothing
// long runs under it.
#pragma once

#include <cstdint>

#include "draskel/Sources/hvkcpp/Context.h"
#include "draskel/Sources/hvkcpp/ql-include/QL_Callbacks.h"

namespace hvkcpp {

void* hvkcpp_create_unitialized_context();
// The update controller borrows signaturesFolder: keep it alive until hvkcpp_updater_free has returned.
void hvkcpp_create_updater(void* context, void* logCallback, const char* signaturesFolder,
                           const char* updateLibraryPath);
std::uint32_t hvkcpp_updater_download(void* context, void* logCallback);
std::uint32_t hvkcpp_updater_install(void* context, void* logCallback);
void hvkcpp_updater_free(void* context, void* logCallback);
void hvkcpp_create_scan_controller(void* context, void* logCallback);
std::int32_t hvkcpp_scan_controller_init(void* context, void* logCallback, const char* signaturesFolder,
                                         const char* scanLibraryPath);
void hvkcpp_create_scanner(void* context, void* logCallback, ThreatCallback threatCallback);
bool hvkcpp_scanner_scan_memory(void* context, void* logCallback);
void hvkcpp_scanner_free(void* context, void* logCallback);
bool hvkcpp_scan_controller_close(void* context, void* logCallback);
void hvkcpp_scan_controller_free(void* context, void* logCallback);
// Stops what runs on the context: its download ends through the update library's stop entry point, its scan
// through the scanner's stop flag; an updater or scanner made on the context later is stopped at once. The
// calls that were stopped return their failure as usual; the caller goes on to free the context. Returns at
// once, from any thread.
void hvkcpp_stop(void* context, void* logCallback);

}  // namespace hvkcpp
