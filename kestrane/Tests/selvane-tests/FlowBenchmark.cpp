// Flows judged in process with the verdict cache warm, beside their floor, in one run:
//
// - BM_Flows: FilterDataProvider::handleOutboundData on one thread, every flow allowed from the cache, and in
//   the same iteration the floor: what a flow cannot do without (the three log lines the filter must write,
//   the extraction of its host name and one hash look-up). Reports flows per second, the floor's rate and
//   their ratio.
// - BM_CacheHit: a verdict-cache hit as the provider makes it: HostFilter::shared().check() with the read of
//   the stored state (and its log line), the hop onto the cache's queue and the parse of the kept answer.
//
// Arguments: the number of blocked categories in the stored state (2 or 100,000) and the cached answer the
// flows hit (a typical one of 130 bytes, or one of 1 MiB). The 1 MiB answer sits in the cache in every run.
// Standard error goes to /dev/null, as the log's cost is part of the figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrane/Sources/selvane/FilterDataProvider.h"
#include "kestrane/Sources/selvane/HostFilter.h"
#include "kestrane/Sources/selvane/Preferences.h"
#include "kestrane/Sources/util/HostnameExtraction.h"
#include "outside/url-status-service/UrlStatusServer.h"
#include "platform/log/Log.h"
#include "platform/netext/NEFilterSocketFlow.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/thread/Thread.h"
#include "platform/testing/SilencedStandardError.h"

namespace {

using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;

const std::string kHost = "www.news-portal.example.org";
const std::string kBigHost = "www.big-answer.example.org";
const std::string kAnswer =
    R"({"status_code":0,"status_message":"ok","categories":["news","magazines","sports","entertainment"],)"
    R"("reputation":87,"checked":"2026-12-01T10:00:00Z"})";
// What a browser's first bytes look like; the host name comes from the flow.
std::string flowBytes(const std::string& host) {
    return "GET /today HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html\r\nAccept-Language: en\r\n\r\n";
}

// A good answer of 1 MiB: a long list of categories, none of them blocked.
std::string bigAnswer() {
    std::string answer = R"({"status_code":0,"status_message":"ok","categories":[)";
    for (int i = 0; answer.size() < (1u << 20) - 64; ++i) {
        if (i) answer += ',';
        answer += "\"vendor-category-" + std::to_string(i) + "\"";
    }
    answer += R"(],"reputation":87})";
    answer.append((1u << 20) - answer.size(), ' ');
    return answer;
}

Texts blockedList(long count) {
    Texts blocked{"gambling", "adult"};
    for (long i = 2; i < count; ++i) blocked.push_back("blocked-category-" + std::to_string(i));
    return blocked;
}

using platform::testing::SilencedStandardError;

void storeState(long blockedCount) {
    static long stored = -1;
    if (stored == blockedCount) return;
    selvane::Preferences::setState(kestrane_api::EventOnStateChange("/store", blockedList(blockedCount), true, true));
    stored = blockedCount;
}

const std::string& hostFor(long answer) { return answer == 0 ? kHost : kBigHost; }

void BM_Flows(benchmark::State& state) {
    const long blockedCount = state.range(0);
    const std::string& host = hostFor(state.range(1));
    const int flowsPerRound = state.range(1) == 0 ? 2000 : 20;
    SilencedStandardError silenced;
    storeState(blockedCount);
    selvane::FilterDataProvider provider;
    platform::netext::NEFilterSocketFlow flow(std::nullopt, host);
    const std::string bytesText = flowBytes(host);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(bytesText.data()), bytesText.size());
    std::unordered_map<std::string, int> table{{host, 1}};

    Clock::duration flowTime{}, floorTime{};
    long count = 0;
    bool allAllowed = true;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < flowsPerRound; ++i)
            allAllowed &= provider.handleOutboundData(flow, 0, bytes).text() == "allow";
        auto middle = Clock::now();
        for (int i = 0; i < flowsPerRound; ++i) {
            platform::log::nslog("Some state already exists");
            auto [hostname, url] = kestrane::util::extractHostnameAndUrl(flow, bytes);
            platform::log::nslog("Detected outbound flow on hostname: " + hostname);
            platform::log::nslog("Some state already exists");
            benchmark::DoNotOptimize(table.find(url ? *url : hostname));
        }
        auto end = Clock::now();
        flowTime += middle - start;
        floorTime += end - middle;
        count += flowsPerRound;
    }
    if (!allAllowed) state.SkipWithError("a flow was not allowed");
    auto perSecond = [&](Clock::duration d) {
        return static_cast<double>(count) / std::chrono::duration<double>(d).count();
    };
    state.counters["flows_per_s"] = perSecond(flowTime);
    state.counters["floor_per_s"] = perSecond(floorTime);
    state.counters["floor_ratio"] = perSecond(floorTime) / perSecond(flowTime);
    state.counters["flow_us"] = 1e6 / perSecond(flowTime);
}
BENCHMARK(BM_Flows)
    ->ArgNames({"blocked", "big_answer"})
    ->Args({2, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

void BM_CacheHit(benchmark::State& state) {
    const std::string& key = hostFor(state.range(1));
    SilencedStandardError silenced;
    storeState(state.range(0));
    bool blocked = true;
    for (auto _ : state)
        selvane::HostFilter::shared().check(key, [&](bool isBlocked, std::optional<Texts> categories) {
            blocked = isBlocked;
            benchmark::DoNotOptimize(categories);
        });
    if (blocked) state.SkipWithError("the cached answer did not judge as allowed");
}
BENCHMARK(BM_CacheHit)
    ->ArgNames({"blocked", "big_answer"})
    ->Args({2, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMicrosecond);

bool warm(const std::string& key) {
    std::promise<bool> answered;
    selvane::HostFilter::shared().check(key, Texts{}, [&](bool, std::optional<Texts>) { answered.set_value(true); });
    return answered.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
    // The flows run on this thread, as they run on the provider's thread: one of the platform's own.
    platform::thread::blockSigpipeForGood();
    platform::testing::TemporaryFolder root("vx-flow-bench");
    outside::url_status_service::UrlStatusServer server({{kHost, {200, kAnswer, 0, 0}}, {kBigHost, {200, bigAnswer(), 0, 0}}});
    // Read once per process: set before anything reads the settings.
    ::setenv("VX_SYSTEM_ROOT", root.path().c_str(), 1);
    ::setenv("VX_URL_STATUS_HOST", server.host().c_str(), 1);
    ::setenv("VX_CA_FILE", server.caFile().c_str(), 1);
    {
        SilencedStandardError silenced;
        if (!warm(kHost) || !warm(kBigHost) || selvane::HostFilter::shared().entryCount() != 2) {
            std::fprintf(stderr, "the verdict cache could not be filled\n");
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
