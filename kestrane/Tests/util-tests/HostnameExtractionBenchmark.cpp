// Cost of working out one flow's host name from a 1000-byte peek, when the platform gives no URL and the
// bytes must be scanned. One iteration is one flow, so the time column is the cost per flow.
#include <benchmark/benchmark.h>

#include "kestrane/Sources/util/HostnameExtraction.h"
#include "platform/netext/NEFilterSocketFlow.h"
#include "platform/testing/PeekSamples.h"

namespace kestrane::util {
namespace {

using platform::testing::httpGetRequest;
using platform::testing::randomBytes;
using platform::testing::tlsClientHello;

void run(benchmark::State& state, const std::vector<std::uint8_t>& peek, bool expectName) {
    platform::netext::NEFilterSocketFlow flow;
    if (extractHostnameAndUrl(flow, peek).first.empty() == expectName) {
        state.SkipWithError("the peek does not give the expected result");
        return;
    }
    for (auto _ : state) {
        auto result = extractHostnameAndUrl(flow, peek);
        benchmark::DoNotOptimize(result);
    }
}

void BM_TlsClientHello(benchmark::State& state) { run(state, tlsClientHello("static.assets.example.com"), true); }
void BM_HttpGetRequest(benchmark::State& state) {
    run(state, httpGetRequest("www.example-news.org", "/"), true);
}
void BM_RandomBytes(benchmark::State& state) { run(state, randomBytes(1000, 42), false); }

BENCHMARK(BM_TlsClientHello);
BENCHMARK(BM_HttpGetRequest);
BENCHMARK(BM_RandomBytes);

}  // namespace
}  // namespace kestrane::util
