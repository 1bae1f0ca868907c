// Whole scans of the machine's running processes with an empty signature file: every process is read,
// hashed and reported clean. BM_ScanMemory measures the controller's scan alone; BM_ScanOperation the
// daemon's whole operation around it (folder check, bridge context, controllers, engine start, the scan
// with its log line per process, release), with the update skipped as it is when the update library is
// absent. The daemon's log lines go to standard error: run with 2>/dev/null.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>

#include "draskel/Sources/halvek/ScanOperation.h"
#include "draskel/Sources/hvkcpp/ql-include/QL_Scan_Controller.h"
#include "outside/scan-engine/ScanEngineBuilds.h"
#include "platform/log/Log.h"
#include "platform/testing/TemporaryFolder.h"

namespace {

std::atomic<long> scanned{0};

void countScans(const char* text) {
    if (text[0] == 'S' && std::string_view(text).rfind("Scan: ", 0) == 0) ++scanned;
}

void ignoreThreat(const char*, const char*) {}

// One folder for the whole run: the settings, and with them the engine's working folder, are read once.
const platform::testing::TemporaryFolder& benchmarkFolder() {
    static const platform::testing::TemporaryFolder folder("vx-scan-benchmark");
    return folder;
}

std::string signaturesFolder() {
    const auto& folder = benchmarkFolder();
    static const bool ready = [&] {
        // The engine's working folder must not land in the machine's /Library.
        ::setenv("VX_SCAN_ENGINE_WORK_FOLDER", (folder / "work").c_str(), 1);
        platform::testing::writeFile(folder / "signatures/signatures.txt", "");
        return true;
    }();
    (void)ready;
    return folder / "signatures";
}

void BM_ScanMemory(benchmark::State& state) {
    std::string signatures = signaturesFolder();
    hvkcpp::QL_Scan_Controller controller(&countScans);
    if (controller.Init(signatures.c_str(), outside::scan_engine::scanEngineLibrary().c_str()) != 0) {
        state.SkipWithError("the engine did not start");
        return;
    }
    long processes = 0;
    {
        hvkcpp::QL_Scan_Controller::Scanner scanner(&countScans, &ignoreThreat);
        for (auto _ : state) {
            scanned = 0;
            if (!scanner.ScanMemory()) state.SkipWithError("the scan failed");
            processes += scanned.load();
        }
    }
    controller.Close();
    state.SetItemsProcessed(processes);
    state.counters["processes"] = benchmark::Counter(static_cast<double>(processes) / state.iterations());
}
BENCHMARK(BM_ScanMemory)->Unit(benchmark::kMillisecond);

void BM_ScanOperation(benchmark::State& state) {
    halvek::ScanLocations locations{signaturesFolder(), "", outside::scan_engine::scanEngineLibrary()};
    platform::log::Capture log;
    long processes = 0;
    for (auto _ : state) {
        halvek::scanOperation(locations);
        state.PauseTiming();
        for (const std::string& line : log.systemLines()) processes += line.rfind("QLD Controller: Scan: ", 0) == 0;
        log.clear();
        state.ResumeTiming();
    }
    if (processes == 0) state.SkipWithError("no process was scanned");
    state.SetItemsProcessed(processes);
    state.counters["processes"] = benchmark::Counter(static_cast<double>(processes) / state.iterations());
}
BENCHMARK(BM_ScanOperation)->Unit(benchmark::kMillisecond);

}  // namespace
