// Reading a command list of 100 commands of every kind, as the stub does for each execute call.
#include <benchmark/benchmark.h>

#include "kestrane/Sources/kestrane-api/Command.h"

namespace {

// Twenty rounds of five kinds give 100 commands, written once by the encoder so that each
// iteration reads the same text.
std::string hundredCommands() {
    std::vector<kestrane_api::Command> commands;
    for (int i = 0; i < 20; ++i) {
        commands.push_back(kestrane_api::commandFrom(kestrane_api::SetBlockedCategoriesPayload{{"news", "sports", "gambling"}}));
        commands.push_back(kestrane_api::commandFrom(kestrane_api::SetWhitelistedDomainsPayload{{"*.example.org", "shop.example.com"}}));
        commands.push_back(kestrane_api::commandFrom(kestrane_api::StartFilteringPayload{}));
        commands.push_back(kestrane_api::commandFrom(kestrane_api::StopFilteringPayload{}));
        commands.push_back(kestrane_api::commandFrom(kestrane_api::UpdateToPayload{"/Users/u/Downloads/Acme-2.dmg"}));
    }
    return kestrane_api::CommandListCoding::encodeList(commands);
}

// A list that fails to read, or holds a number of commands other than 100, marks the run as an
// error; DoNotOptimize keeps the result from being discarded.
void BM_ReadHundredCommandList(benchmark::State& state) {
    const std::string text = hundredCommands();
    for (auto _ : state) {
        auto list = kestrane_api::CommandListCoding::decodeList(text);
        if (!list || list->size() != 100) state.SkipWithError("the list did not read");
        benchmark::DoNotOptimize(list);
    }
    // Bytes read are iterations times the text length, so the report shows throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadHundredCommandList);

}  // namespace
