// The unit of work of the daemon's scheduler: when scanning is switched on, bring the scan engine's
// signatures up to date, then scan the running processes, and send every finding to all clients as an
// "onBlockedContent" event.
//
// An operation can be stopped from outside ("stopScanning", or the daemon ending): its signature download
// ends through the update library's stop entry point, its scan through the scanner's stop flag, and what is
// left of it is skipped; it still frees everything and returns as usual.
//
// Threading: both run on the scheduler's serial queue, one at a time, and so do the two callbacks, which
// the engine layer calls synchronously inside its bridge calls. The threat callback only queues its
// broadcast on the registry's queue, so slow clients never hold up a scan. stopRunningOperation and
// waitUntilNoOperationRuns may be called from any thread.
#pragma once

#include <chrono>
#include <string>

#include "kestrane/Sources/kestrane-api/EventCallback.h"

namespace halvek {

// The gate the scheduler runs: reads the stored state and scans only while isScanning is true.
void maybeScanOperation();

// One update-and-scan cycle over the daemon's own bundle; always returns.
void scanOperation();

struct ScanLocations {
    std::string signaturesFolder;
    std::string updateLibrary;
    std::string scanLibrary;
};

// The signatures folder under the system root, and the two vendor libraries in the given bundle.
ScanLocations scanLocations(const std::string& daemonBundlePath);

// The gate and the cycle over the given locations.
void maybeScanOperation(const ScanLocations& locations);
void scanOperation(const ScanLocations& locations);

// Stops the operation that runs now, if one does (logged with `why`); returns at once. An operation that has
// been admitted but has not yet read the stored state counts as running. Later operations run as usual.
void stopRunningOperation(const std::string& why);

// Waits until no operation runs: true then, false when `limit` passed first.
bool waitUntilNoOperationRuns(std::chrono::milliseconds limit);

// Where the threat callback hands its event texts: the registry's broadcast. Set by the start-up before the
// first operation; without it findings are only logged. A process-wide slot, since the engine layer takes
// the threat callback as a plain C function without a context pointer (hvkc.h), so nothing can travel with it.
void setThreatEventSender(kestrane_api::EventCallback sender);

// The two callbacks the engine layer calls, as plain functions.
extern "C" void halvekLogCallback(const char* text);
extern "C" void halvekThreatCallback(const char* description, const char* reason);

}  // namespace halvek
