// The running extension under load, in one run:
//
// - the round trip of an executeCommands:reply: from a SelvaneClient to the `Selvane` process, against a
//   bare Unix-socket ping-pong of the same sizes between two processes. Both are chained: the next call
//   leaves from the reply handler of the one before, the bare client writes its next ping once it has read
//   the pong. Two command lists: setBlockedCategories with four categories (the handler stores the state,
//   with an fsync, and the change goes out to the one connected client) and the empty list, which the
//   handler reads and does nothing with. Reports microseconds per round trip and the ratio.
// - flows judged per second with the verdict cache warm: through the flow source socket of the running
//   extension, one flow after the other, and in this process through FilterDataProvider::handleOutboundData.
//   Reports both rates and their ratio.
// - the same flows pipelined: one client, and eight at once, each sending a batch of flows without waiting
//   for each verdict and collecting the verdicts by request id, against the running extension and against
//   a bare flow source in this process that answers every flow "allow" unread (BareFlowSource), the floor of
//   the socket and the client alone. Reports both rates and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrane/Sources/selvane-manager/SelvaneClient.h"
#include "kestrane/Sources/selvane/FilterDataProvider.h"
#include "kestrane/Sources/selvane/HostFilter.h"
#include "kestrane/Sources/selvane/Preferences.h"
#include "kestrane/Tests/selvane-integration-tests/ExtensionProcess.h"
#include "outside/url-status-service/UrlStatusServer.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/netext/FlowSourceClient.h"
#include "platform/netext/NEFilterSocketFlow.h"
#include "platform/testing/BareFlowSource.h"
#include "platform/testing/BareSocket.h"
#include "platform/testing/PeerTesting.h"
#include "platform/testing/ProgramProcess.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/xpc/WireFormat.h"
#include "platform/testing/SilencedStandardError.h"

namespace selvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using selvane_manager::SelvaneClient;

const std::string kSetBlockedCategories =
    R"([{"commandName":"setBlockedCategories","payload":{"categories":["gambling","adult","weapons","drugs"]}}])";
const std::string kEmptyList = "[]";
const std::string kHost = "www.news-portal.example.org";
const std::string kAnswer =
    R"({"status_code":0,"status_message":"ok","categories":["news","magazines","sports","entertainment"],)"
    R"("reputation":87,"checked":"2026-12-01T10:00:00Z"})";
// What a browser's first bytes look like; the host name comes from the flow.
const std::string kFlowBytes = "GET /today HTTP/1.1\r\nHost: " + kHost +
                               "\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html\r\nAccept-Language: en\r\n\r\n";

// Counts events; the extension's state changes arrive here.
class CountingClient final : public selvane_manager::SelvaneXPCClientProtocol {
public:
    std::atomic<long> events{0};
    void triggerEvent(std::string, std::function<void()> reply) override {
        ++events;
        reply();
    }
    void hello(std::function<void()> reply) override { reply(); }
};

struct Setup {
    platform::testing::TemporaryFolder root{"vx-selvane-bench"};
    std::unique_ptr<outside::url_status_service::UrlStatusServer> server;
    std::unique_ptr<ExtensionProcess> extension;
    std::shared_ptr<CountingClient> counting = std::make_shared<CountingClient>();
    std::shared_ptr<SelvaneClient> client;
    std::shared_ptr<selvane_manager::SelvaneXPCServiceProtocol> service;
};
Setup* setup = nullptr;

bool execute(const std::string& commands) {
    platform::dispatch::Semaphore done;
    setup->service->executeCommands(commands, [&] { done.signal(); });
    return done.wait(std::chrono::seconds(10));
}

// executeCommands:reply: calls one after the other, each from the reply handler of the one before.
class Chain {
public:
    explicit Chain(std::string commands) : commands_(std::move(commands)) {}
    bool run(int calls) {
        left_ = calls;
        next();
        return done_.wait(std::chrono::seconds(60));
    }

private:
    void next() {
        if (left_-- == 0) {
            done_.signal();
            return;
        }
        setup->service->executeCommands(commands_, [this] { next(); });
    }
    std::string commands_;
    int left_ = 0;
    platform::dispatch::Semaphore done_;
};


void roundTrips(benchmark::State& state, const std::string& commands, int chain) {
    static int runs = 0;
    const std::string barePath = setup->root / ("bare-" + std::to_string(++runs));
    platform::testing::ProgramProcess bareServer(platform::testing::reportingProgram(VX_XPC_TEST_PEER, {"bare", barePath}));
    if (!bareServer.waitForOutputLine("ready")) return state.SkipWithError("the bare server did not start");
    int bare = platform::testing::connectBare(barePath);
    Chain xpc(commands);
    if (!xpc.run(20)) return state.SkipWithError("the extension did not answer");
    platform::testing::bareRoundTrips(bare, "executeCommands:reply:", commands, 20);

    Clock::duration xpcTime{}, bareTime{};
    long count = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!xpc.run(chain)) {
            state.SkipWithError("the extension did not answer");
            break;
        }
        auto middle = Clock::now();
        platform::testing::bareRoundTrips(bare, "executeCommands:reply:", commands, chain);
        auto end = Clock::now();
        xpcTime += middle - start;
        bareTime += end - middle;
        count += chain;
    }
    ::close(bare);
    auto micros = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(count);
    };
    state.counters["xpc_us"] = micros(xpcTime);
    state.counters["bare_us"] = micros(bareTime);
    state.counters["ratio"] = micros(xpcTime) / micros(bareTime);
    state.counters["frame_bytes"] =
        static_cast<double>(platform::xpc::detail::encodeCall(1, true, "executeCommands:reply:", {commands}).size());
}

void BM_ExecuteCommandsRoundTrip_SetBlockedCategories(benchmark::State& state) {
    try {
        roundTrips(state, kSetBlockedCategories, 200);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_ExecuteCommandsRoundTrip_SetBlockedCategories)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ExecuteCommandsRoundTrip_EmptyList(benchmark::State& state) {
    try {
        roundTrips(state, kEmptyList, 2000);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_ExecuteCommandsRoundTrip_EmptyList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

using platform::testing::SilencedStandardError;

// A flow to kHost with a browser's first bytes.
platform::netext::FlowMessage browserFlow() {
    platform::netext::FlowMessage message;
    message.remoteHostname = kHost;
    message.bytes = kFlowBytes;
    return message;
}

// A connection to the extension's flow source with filtering on and the verdict cache warm: the host's
// categories are not blocked, so every flow is allowed from the cache. None, with why in `error`, when that
// cannot be had.
std::optional<platform::netext::FlowSourceClient> warmFlowSource(std::string& error) {
    const std::string filterOn =
        R"([{"commandName":"setBlockedCategories","payload":{"categories":["gambling","adult"]}},)"
        R"({"commandName":"startFiltering","payload":{}}])";
    if (!execute(filterOn)) return error = "the extension did not answer", std::nullopt;
    auto flows =
        platform::netext::FlowSourceClient::connect(platform::installation::settings().flowSourceSocket, &error);
    if (!flows) return error = "no flow source: " + error, std::nullopt;
    // The first one fills the extension's cache.
    if (flows->send(browserFlow()) != "allow") return error = "the first flow was not allowed", std::nullopt;
    return flows;
}

void BM_FlowsJudgedWithTheCacheWarm(benchmark::State& state) {
    constexpr int kFlows = 2000;
    std::string error;
    auto flows = warmFlowSource(error);
    if (!flows) return state.SkipWithError(error.c_str());
    const platform::netext::FlowMessage message = browserFlow();

    Preferences::setState(kestrane_api::EventOnStateChange("/store", {"gambling", "adult"}, true, true));
    FilterDataProvider provider;
    platform::netext::NEFilterSocketFlow flow(std::nullopt, kHost);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(kFlowBytes.data()), kFlowBytes.size());
    {
        std::promise<bool> cached;
        HostFilter::shared().check(kHost,
                                   [&](bool, std::optional<std::vector<std::string>>) { cached.set_value(true); });
        cached.get_future().wait();
    }

    setup->extension->setRecording(false);
    Clock::duration socketTime{}, inProcessTime{};
    long count = 0;
    bool allAllowed = true;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kFlows; ++i) allAllowed &= flows->send(message) == "allow";
        auto middle = Clock::now();
        {
            SilencedStandardError silenced;
            for (int i = 0; i < kFlows; ++i)
                allAllowed &= provider.handleOutboundData(flow, 0, bytes).text() == "allow";
        }
        auto end = Clock::now();
        socketTime += middle - start;
        inProcessTime += end - middle;
        count += kFlows;
    }
    setup->extension->setRecording(true);
    if (!allAllowed) state.SkipWithError("a flow was not allowed");
    auto perSecond = [&](Clock::duration d) {
        return static_cast<double>(count) / std::chrono::duration<double>(d).count();
    };
    state.counters["socket_flows_per_s"] = perSecond(socketTime);
    state.counters["in_process_flows_per_s"] = perSecond(inProcessTime);
    state.counters["ratio"] = perSecond(inProcessTime) / perSecond(socketTime);
}
BENCHMARK(BM_FlowsJudgedWithTheCacheWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Each client sends its batch from a thread of its own; true when every flow of every batch was allowed.
bool sendBatches(std::vector<platform::netext::FlowSourceClient>& clients,
                 const std::vector<platform::netext::FlowMessage>& batch) {
    std::vector<std::future<bool>> sent;
    for (auto& client : clients) {
        sent.push_back(std::async(std::launch::async, [&client, &batch] {
            auto verdicts = client.askPipelined(batch);
            return !verdicts.why && std::all_of(verdicts.answers.begin(), verdicts.answers.end(),
                                                [](const std::string& a) { return a == "allow"; });
        }));
    }
    bool allAllowed = true;
    for (auto& s : sent) allAllowed &= s.get();
    return allAllowed;
}

void pipelinedFlows(benchmark::State& state, int clientCount) {
    constexpr std::size_t kBatch = 5000;
    static int runs = 0;
    std::string error;
    if (!warmFlowSource(error)) return state.SkipWithError(error.c_str());
    platform::testing::BareFlowSource bare(setup->root / ("bare-flows-" + std::to_string(++runs)));
    std::vector<platform::netext::FlowSourceClient> extensionClients, bareClients;
    for (int i = 0; i < clientCount; ++i) {
        for (auto [path, clients] : {std::pair{platform::installation::settings().flowSourceSocket, &extensionClients},
                                     std::pair{bare.socketPath(), &bareClients}}) {
            auto client = platform::netext::FlowSourceClient::connect(path, &error);
            if (!client) return state.SkipWithError(("cannot connect: " + error).c_str());
            clients->push_back(std::move(*client));
        }
    }
    const std::vector<platform::netext::FlowMessage> batch(kBatch, browserFlow());
    setup->extension->setRecording(false);
    bool allAllowed = sendBatches(extensionClients, batch) && sendBatches(bareClients, batch);
    Clock::duration socketTime{}, bareTime{};
    long count = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        allAllowed &= sendBatches(extensionClients, batch);
        auto middle = Clock::now();
        allAllowed &= sendBatches(bareClients, batch);
        auto end = Clock::now();
        socketTime += middle - start;
        bareTime += end - middle;
        count += static_cast<long>(kBatch) * clientCount;
    }
    setup->extension->setRecording(true);
    if (!allAllowed) state.SkipWithError("a flow was not allowed");
    auto perSecond = [&](Clock::duration d) {
        return static_cast<double>(count) / std::chrono::duration<double>(d).count();
    };
    state.counters["socket_flows_per_s"] = perSecond(socketTime);
    state.counters["bare_flows_per_s"] = perSecond(bareTime);
    state.counters["ratio"] = perSecond(bareTime) / perSecond(socketTime);
}

void BM_FlowsPipelined_OneClient(benchmark::State& state) { pipelinedFlows(state, 1); }
BENCHMARK(BM_FlowsPipelined_OneClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_FlowsPipelined_EightClients(benchmark::State& state) { pipelinedFlows(state, 8); }
BENCHMARK(BM_FlowsPipelined_EightClients)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// What the filter spends per flow besides its verdict: each flow logs a line and reads the stored state
// twice (its own check and the cache's blocked list), and each read logs a line too.
void BM_FlowPart_LogLine(benchmark::State& state) {
    SilencedStandardError silenced;
    for (auto _ : state) platform::log::nslog("Detected outbound flow on hostname: " + kHost);
}
BENCHMARK(BM_FlowPart_LogLine);

void BM_FlowPart_StoredStateRead(benchmark::State& state) {
    SilencedStandardError silenced;
    for (auto _ : state) benchmark::DoNotOptimize(Preferences::state());
}
BENCHMARK(BM_FlowPart_StoredStateRead);

void BM_FlowPart_CacheHit(benchmark::State& state) {
    const std::vector<std::string> blocked{"gambling", "adult"};
    for (auto _ : state)
        HostFilter::shared().check(kHost, blocked, [](bool blocked, std::optional<std::vector<std::string>> c) {
            benchmark::DoNotOptimize(blocked);
            benchmark::DoNotOptimize(c);
        });
}
BENCHMARK(BM_FlowPart_CacheHit);

// Everything before the first benchmark; false with a line on standard error when it cannot be had.
bool start(Setup& s) {
    s.server = std::make_unique<outside::url_status_service::UrlStatusServer>(
        std::map<std::string, outside::url_status_service::Answer>{{kHost, {200, kAnswer, 0, 0}}});
    // Read once per process: set before anything reads the settings, and inherited by the extension.
    ::setenv("VX_SYSTEM_ROOT", s.root.path().c_str(), 1);
    platform::testing::allowTestPeers();
    ::setenv("VX_URL_STATUS_HOST", s.server->host().c_str(), 1);
    ::setenv("VX_CA_FILE", s.server->caFile().c_str(), 1);

    s.extension = std::make_unique<ExtensionProcess>(std::vector<std::string>{});
    if (!s.extension->waitForLineStarting("Flow source: listening on ")) {
        std::fprintf(stderr, "the extension did not start\n");
        return false;
    }
    s.client = SelvaneClient::make(s.counting, VX_SELVANE_MACH_SERVICE);
    std::promise<std::shared_ptr<selvane_manager::SelvaneXPCServiceProtocol>> service;
    auto once = std::make_shared<std::once_flag>();
    s.client->connect([](const selvane_manager::SelvaneRemoteError&) {},
                      [&service, once](const selvane_manager::SelvaneStartedConnectionInfo& info) {
                          std::call_once(*once, [&] { service.set_value(info.service() ? *info.service() : nullptr); });
                      });
    auto future = service.get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !(s.service = future.get())) {
        std::fprintf(stderr, "no connection to the extension\n");
        return false;
    }
    return true;
}

}  // namespace
}  // namespace selvane::testing

int main(int argc, char** argv) {
    using namespace selvane::testing;
    auto s = std::make_unique<Setup>();
    setup = s.get();
    if (!start(*s)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (auto c = s->client->connectionToExtension()) c->invalidate();
    s->extension.reset();
    return 0;
}
