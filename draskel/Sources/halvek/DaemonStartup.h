// The daemon's entry point: builds the process-wide objects in a fixed order, ties every change of the
// stored state to a broadcast to all clients and to a scan operation, opens the XPC service that the
// bundle's Info.plist names and parks the main thread in the dispatch main loop.
//
// Threading: runs on the main thread. The state observer then runs on whichever thread writes the state
// (the main thread during the start-up, a client's XPC queue later); scan operations run on the
// scheduler's own queue.
#pragma once

#include <string>

namespace halvek {

// The label of the scheduler's queue: the installation's reverse-domain prefix followed by
// ".process-scanning.scan-operations".
std::string scanQueueLabel();

// How often the daemon scans when nothing asks for a scan sooner, in seconds.
inline constexpr double kScanInterval = 600;

// Never returns.
[[noreturn]] void runDaemon();

}  // namespace halvek
