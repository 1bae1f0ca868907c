// One whole scan of the machine's running processes through the controller, with an empty signature file:
// every process is read, hashed and reported clean.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>

#include "draskel/Sources/hvkcpp/ql-include/QL_Scan_Controller.h"
#include "outside/scan-engine/ScanEngineBuilds.h"
#include "platform/testing/TemporaryFolder.h"

namespace {

std::atomic<long> scanned{0};

void countScans(const char* text) {
    if (text[0] == 'S' && std::string_view(text).rfind("Scan: ", 0) == 0) ++scanned;
}

void ignoreThreat(const char*, const char*) {}

void BM_ScanMemory(benchmark::State& state) {
    platform::testing::TemporaryFolder folder("vx-scan-benchmark");
    // The engine's working folder must not land in the machine's /Library.
    ::setenv("VX_SCAN_ENGINE_WORK_FOLDER", (folder / "work").c_str(), 1);
    platform::testing::writeFile(folder / "signatures/signatures.txt", "");

    hvkcpp::QL_Scan_Controller controller(&countScans);
    if (controller.Init((folder / "signatures").c_str(), outside::scan_engine::scanEngineLibrary().c_str()) != 0) {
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

}  // namespace
