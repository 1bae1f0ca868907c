// Test support: where this build put the engine library and its deliberately broken variants.
#pragma once

#include <string>

namespace outside::scan_engine {

// The working engine, "libqlscan.dylib".
std::string scanEngineLibrary();
// Lacks ScanCore_Uninitialize, the last entry point the daemon resolves.
std::string scanEngineMissingEntryLibrary();
// Its ScanCore_InitializeEx always returns 7.
std::string scanEngineInit7Library();
// The working engine that also reports the process identifiers listed in "reported-pids.txt" beside the
// signature file (see README.md), whatever runs there.
std::string scanEngineReportPidsLibrary();

}  // namespace outside::scan_engine
