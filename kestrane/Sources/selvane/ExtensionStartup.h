// The extension's entry point: builds the process-wide objects in a fixed order, ties every change of the
// stored state to a broadcast to all clients, marks the filter as not running until its provider starts,
// opens the XPC service, hands the process to the provider host and parks the main thread.
#pragma once

namespace selvane {

// Never returns.
[[noreturn]] void runExtension();

}  // namespace selvane
