#include <benchmark/benchmark.h>

#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/SerialQueue.h"

namespace platform::dispatch {
namespace {

// The verdict cache's lookup: a sync onto a free serial queue.
void SerialSyncUncontended(benchmark::State& state) {
    SerialQueue queue("bench.sync");
    int value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(queue.sync([&] { return ++value; }));
}
BENCHMARK(SerialSyncUncontended);

void ConcurrentSyncUncontended(benchmark::State& state) {
    ConcurrentQueue queue("bench.concurrent.sync");
    int value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(queue.sync([&] { return value; }));
}
BENCHMARK(ConcurrentSyncUncontended);

// A block handed to a worker and its completion waited for.
void SerialAsyncRoundTrip(benchmark::State& state) {
    SerialQueue queue("bench.async");
    Semaphore done(0);
    for (auto _ : state) {
        queue.async([&] { done.signal(); });
        done.wait();
    }
}
BENCHMARK(SerialAsyncRoundTrip)->UseRealTime();

}  // namespace
}  // namespace platform::dispatch
