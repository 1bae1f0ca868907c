/*
 * Returns the engine library paths that the build passes in as macros: the working engine, plus
 * one build without the final entry point, one whose initialisation fails, and one that reports
 * extra process identifiers.
 */
#include "outside/scan-engine/ScanEngineBuilds.h"

namespace outside::scan_engine {

std::string scanEngineLibrary() { return VX_SCAN_ENGINE_LIBRARY; }
std::string scanEngineMissingEntryLibrary() { return VX_SCAN_ENGINE_MISSING_ENTRY_LIBRARY; }
std::string scanEngineInit7Library() { return VX_SCAN_ENGINE_INIT_7_LIBRARY; }
std::string scanEngineReportPidsLibrary() { return VX_SCAN_ENGINE_REPORT_PIDS_LIBRARY; }

}  // namespace outside::scan_engine
