// What one run of a short program costs the caller: spawning, the pipe and the wait.
#include <benchmark/benchmark.h>

#include "platform/task/ChildProcess.h"

namespace {

void RunTrueThroughTheTable(benchmark::State& state) {
    for (auto _ : state) {
        // Called without a Lookup argument, unlike the probe calls in the tests, which pass
        // Lookup::asGiven.
        auto r = platform::task::run("/bin/true", {}, platform::task::Output::standardOutputAndError);
        benchmark::DoNotOptimize(r.status);
    }
}
BENCHMARK(RunTrueThroughTheTable)->UseRealTime();

void ReadOutput(benchmark::State& state) {
    // With bs=1M, dd writes range(0) mebibytes of zeros, so Arg(16) reads 16 MiB per iteration.
    const std::vector<std::string> arguments{"if=/dev/zero", "bs=1M", "count=" + std::to_string(state.range(0)),
                                             "status=none"};
    for (auto _ : state) {
        auto r = platform::task::run("/bin/dd", arguments, platform::task::Output::standardOutput);
        benchmark::DoNotOptimize(r.output.data());
    }
    // Matches dd's output: for Arg(16), each iteration counts 16 × 1024 × 1024 = 16,777,216 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 1024 * 1024);
}
BENCHMARK(ReadOutput)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
