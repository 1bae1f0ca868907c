// The verdict cache over a long uptime, and a flow whose vendor answer is huge, each run once:
//
// - BM_DistinctNames: distinct host names asked through HostFilter::shared() (at most 256 at a time) against
//   the local URL-status service; reports the resident memory before and after. 200,000 names, twice what
//   the cache keeps, unless --distinct_names=N says otherwise (the figure of a long uptime: 1020000, which
//   takes about ten minutes).
// - BM_FlowWithAHugeAnswer: flows through FilterDataProvider::handleOutboundData to a host whose answer is
//   30 MB and names a blocked category; reports the time per flow, its verdict and the memory afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrane/Sources/selvane/FilterDataProvider.h"
#include "kestrane/Sources/selvane/HostFilter.h"
#include "kestrane/Sources/selvane/Preferences.h"
#include "outside/url-status-service/UrlStatusServer.h"
#include "platform/netext/NEFilterSocketFlow.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/SilencedStandardError.h"

namespace {

using Texts = std::vector<std::string>;
const std::string kHugeHost = "huge.example";

double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}

using platform::testing::SilencedStandardError;

void BM_DistinctNames(benchmark::State& state) {
    const long names = state.range(0);
    SilencedStandardError silenced;
    for (auto _ : state) {
        const double before = residentMegabytes();
        std::mutex mutex;
        std::condition_variable changed;
        long inFlight = 0, done = 0;
        for (long i = 0; i < names; ++i) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return inFlight < 256; });
                ++inFlight;
            }
            selvane::HostFilter::shared().check("host-" + std::to_string(i) + ".example.org", Texts{"news"},
                                                [&](bool, std::optional<Texts>) {
                                                    std::lock_guard lock(mutex);
                                                    --inFlight;
                                                    ++done;
                                                    changed.notify_all();
                                                });
        }
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done == names; });
        lock.unlock();
        state.counters["rss_before_mb"] = before;
        state.counters["rss_after_mb"] = residentMegabytes();
        state.counters["cached_names"] = static_cast<double>(selvane::HostFilter::shared().entryCount());
    }
}

void BM_FlowWithAHugeAnswer(benchmark::State& state) {
    SilencedStandardError silenced;
    selvane::Preferences::setState(kestrane_api::EventOnStateChange("/store", {"news"}, true, true));
    selvane::FilterDataProvider provider;
    platform::netext::NEFilterSocketFlow flow(std::nullopt, kHugeHost);
    const std::string bytes = "GET / HTTP/1.1\r\nHost: " + kHugeHost + "\r\n\r\n";
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    long dropped = 0, flows = 0;
    const double before = residentMegabytes();
    for (auto _ : state) {
        dropped += provider.handleOutboundData(flow, 0, span).text() == "drop";
        ++flows;
    }
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["flows"] = static_cast<double>(flows);
    state.counters["rss_before_mb"] = before;
    state.counters["rss_after_mb"] = residentMegabytes();
}

}  // namespace

int main(int argc, char** argv) {
    platform::testing::TemporaryFolder root("vx-verdict-cache-bench");
    // Made and dropped before the figures: the answer lives in the service, not here.
    auto server = [] {
        const std::string huge =
            R"({"status_code":0,"categories":["news"],"padding":")" + std::string(30u << 20, 'x') + "\"}";
        return std::make_unique<outside::url_status_service::UrlStatusServer>(
            std::map<std::string, outside::url_status_service::Answer>{{kHugeHost, {200, huge, 0, 0}}});
    }();
    // What making the table took goes back to the system, so that it does not count as the figures' baseline.
    ::malloc_trim(0);
    ::setenv("VX_SYSTEM_ROOT", root.path().c_str(), 1);
    ::setenv("VX_URL_STATUS_HOST", server->host().c_str(), 1);
    ::setenv("VX_CA_FILE", server->caFile().c_str(), 1);
    long names = 200000;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a.starts_with("--distinct_names="))
            names = std::stol(std::string(a.substr(17)));
        else
            arguments.push_back(argv[i]);
    }
    argc = static_cast<int>(arguments.size());
    benchmark::RegisterBenchmark("BM_DistinctNames", BM_DistinctNames)
        ->Arg(names)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_FlowWithAHugeAnswer", BM_FlowWithAHugeAnswer)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
