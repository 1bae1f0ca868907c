// Cost of the defaults: a read, a write-through write from one thread, and writes from several threads,
// where one file write covers the changes that queued behind it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/defaults/UserDefaults.h"
#include "platform/testing/TemporaryFolder.h"

namespace platform::defaults {
namespace {

// A state record of the size the services keep, beside a few other keys.
const std::string state(R"({"state":"enabled","categories":[1,2,3,4,5,6,7,8],"updated":"2026-01-01T00:00:00Z"})");

struct Shared {
    Shared() : defaults("bench", folder.path()) {
        for (int i = 0; i < 8; ++i) defaults.set(state, "key" + std::to_string(i));
    }
    platform::testing::TemporaryFolder folder{"vx-defaults-bench"};
    UserDefaults defaults;
};

Shared& shared() {
    static Shared s;
    return s;
}

void BM_Read(benchmark::State& st) {
    auto& d = shared().defaults;
    for (auto _ : st) benchmark::DoNotOptimize(d.string("key3"));
}
BENCHMARK(BM_Read)->ThreadRange(1, 4)->UseRealTime();

void BM_Write(benchmark::State& st) {
    auto& d = shared().defaults;
    std::string key = "StateKey" + std::to_string(st.thread_index());
    for (auto _ : st) d.set(state, key);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Write)->ThreadRange(1, 4)->UseRealTime();

// Readers never wait for the disk: a write holds the values' lock only to store, not to write the file.
void BM_ReadWhileAnotherThreadWrites(benchmark::State& st) {
    auto& d = shared().defaults;
    std::atomic<bool> running{true};
    std::thread writer([&] {
        while (running.load()) d.set(state, "StateKey");
    });
    for (auto _ : st) benchmark::DoNotOptimize(d.string("StateKey"));
    running = false;
    writer.join();
}
BENCHMARK(BM_ReadWhileAnotherThreadWrites)->UseRealTime();

}  // namespace
}  // namespace platform::defaults
