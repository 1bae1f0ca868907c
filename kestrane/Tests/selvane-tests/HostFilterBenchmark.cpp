// A verdict-cache hit: the synchronous hop onto the cache's queue and the parse and judgement of a typical
// kept answer. The key is cached first through one real request to a local URL-status service.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <future>

#include "kestrane/Sources/selvane/HostFilter.h"
#include "outside/url-status-service/UrlStatusServer.h"

namespace {

using Texts = std::vector<std::string>;
const std::string kKey = "www.news-portal.example.org";
const std::string kAnswer =
    R"({"status_code":0,"status_message":"ok","categories":["news","magazines","sports","entertainment"],)"
    R"("reputation":87,"checked":"2026-12-01T10:00:00Z"})";

selvane::HostFilter* filter = nullptr;

void BM_CacheHit(benchmark::State& state) {
    const Texts blocked{"gambling", "adult", "sports"};
    bool blockedSeen = false;
    for (auto _ : state) {
        filter->check(kKey, blocked, [&](bool isBlocked, std::optional<Texts> categories) {
            blockedSeen = isBlocked;
            benchmark::DoNotOptimize(categories);
        });
    }
    if (!blockedSeen) state.SkipWithError("the cached answer did not judge as blocked");
}
BENCHMARK(BM_CacheHit);

}  // namespace

int main(int argc, char** argv) {
    outside::url_status_service::UrlStatusServer server({{kKey, {200, kAnswer, 0, 0}}});
    ::setenv("VX_URL_STATUS_HOST", server.host().c_str(), 1);
    ::setenv("VX_CA_FILE", server.caFile().c_str(), 1);
    filter = new selvane::HostFilter(platform::http::Session::make(), 100000);
    std::promise<bool> cached;
    filter->check(kKey, {"sports"}, [&](bool blocked, std::optional<Texts>) { cached.set_value(blocked); });
    if (!cached.get_future().get() || filter->entryCount() != 1) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
