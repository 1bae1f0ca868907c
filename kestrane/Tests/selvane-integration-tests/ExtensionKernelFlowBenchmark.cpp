// Timing program: real connections on loopback judged by the running extension through its kernel flow
// source, against the same connections with no filter, in one run (as root, in a network namespace of its
// own). Each connection sends an HTTP request to a listener whose address a DNS answer named; filtering is
// on, the host's categories are not blocked and the verdict cache is warm, so every flow is allowed.
//
// Reports, for both:
// - flows per second: connections that completed their exchange, from four client threads at once;
// - the first data packet's latency: from just before the client's send to the listener's receipt, over
//   sequential connections (median and 99th percentile), and what the filter adds to it.
//
// Usage: kestrane_selvane_kernel_flow_benchmark [connections for the latency, default 2000]
//                                               [seconds per throughput phase, default 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrane/Sources/selvane-manager/SelvaneClient.h"
#include "kestrane/Tests/selvane-integration-tests/ExtensionProcess.h"
#include "outside/url-status-service/UrlStatusServer.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/netext/FilterPreferences.h"
#include "platform/testing/LoopbackNetwork.h"
#include "platform/testing/NetworkNamespace.h"
#include "platform/testing/Packets.h"
#include "platform/testing/PeerTesting.h"
#include "platform/testing/TemporaryFolder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::testing::TcpListener;

const std::string kHost = "www.news-portal.example.org";
const std::string kAddress = "127.0.0.2";
const std::string kAnswer = R"({"status_code":0,"status_message":"ok","categories":["news","magazines"]})";
const std::string kRequest = "GET /today HTTP/1.1\r\nHost: " + kHost +
                             "\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html\r\nAccept-Language: en\r\n\r\n";
const std::string kFilterOn = R"([{"commandName":"setBlockedCategories","payload":{"categories":["gambling"]}},)"
                              R"({"commandName":"startFiltering","payload":{}}])";

class EventsIgnored final : public selvane_manager::SelvaneXPCClientProtocol {
public:
    void triggerEvent(std::string, std::function<void()> reply) override { reply(); }
    void hello(std::function<void()> reply) override { reply(); }
};

struct Latency {
    double median = 0;
    double p99 = 0;
    long failed = 0;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sequential connections: from the send to the listener's receipt of the first bytes.
Latency firstDataLatency(TcpListener& server, int connections) {
    std::size_t before = server.arrivals().size();
    std::vector<Clock::time_point> sent;
    Latency result;
    for (int i = 0; i < connections; ++i) {
        auto e = platform::testing::exchange(kAddress, server.port(), kRequest, 10s);
        if (!e.reply) {
            ++result.failed;
            continue;
        }
        sent.push_back(e.sentAt);
    }
    auto arrivals = server.arrivals();
    std::vector<double> samples;
    for (std::size_t i = 0; i < sent.size() && before + i < arrivals.size(); ++i)
        samples.push_back(micros(arrivals[before + i] - sent[i]));
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        result.median = samples[samples.size() / 2];
        result.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    return result;
}

// Connections that completed their exchange per second, from `threads` clients at once.
double flowsPerSecond(TcpListener& server, std::chrono::seconds length, int threads, long& failed) {
    std::atomic<long> done{0}, bad{0};
    const auto end = Clock::now() + length;
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            while (Clock::now() < end) {
                auto e = platform::testing::exchange(kAddress, server.port(), kRequest, 10s);
                (e.reply ? done : bad)++;
            }
        });
    }
    for (auto& c : clients) c.join();
    failed = bad;
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* name, double perSecond, long failedFlows, const Latency& l) {
    std::printf("%-12s %10.0f flows/s (%ld failed)   first data: median %8.1f us, p99 %8.1f us (%ld failed)\n",
                name, perSecond, failedFlows, l.median, l.p99, l.failed);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace selvane::testing;
    const int connections = argc > 1 ? std::atoi(argv[1]) : 2000;
    const auto seconds = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 3);

    platform::testing::enterOwnNetworkNamespace();
    if (const auto& why = platform::testing::netfilterQueueUnavailable()) {
        std::printf("Not measured: %s\n", why->c_str());
        return 0;
    }
    platform::testing::TemporaryFolder root("vx-kernel-bench");
    outside::url_status_service::UrlStatusServer vendor({{kHost, {200, kAnswer, 0, 0}}});
    // Read once per process: set before anything reads the settings, and inherited by the extension.
    ::setenv("VX_SYSTEM_ROOT", root.path().c_str(), 1);
    platform::testing::allowTestPeers();
    ::setenv("VX_URL_STATUS_HOST", vendor.host().c_str(), 1);
    ::setenv("VX_CA_FILE", vendor.caFile().c_str(), 1);
    if (!platform::netext::saveFilterPreferences(
            {true, "Content Filtering Extension", platform::netext::NEFilterProviderConfiguration{true, false}}))
        return 1;

    TcpListener server(kAddress, "HTTP/1.1 204 No Content\r\n\r\n");
    // Warm the machine's side too, then measure without a filter.
    firstDataLatency(server, 200);
    long unfilteredFailed = 0;
    double unfiltered = flowsPerSecond(server, seconds, 4, unfilteredFailed);
    Latency unfilteredLatency = firstDataLatency(server, connections);

    ExtensionProcess extension({"VX_KERNEL_FLOW_SOURCE=1", "VX_KERNEL_FLOW_QUEUE=11"});
    if (!extension.waitForLineStarting("Kernel flow source: judging the new outbound TCP flows")) {
        std::fprintf(stderr, "the extension's kernel flow source did not start\n");
        return 1;
    }
    auto client = selvane_manager::SelvaneClient::make(std::make_shared<EventsIgnored>(), VX_SELVANE_MACH_SERVICE);
    std::promise<std::shared_ptr<selvane_manager::SelvaneXPCServiceProtocol>> service;
    auto once = std::make_shared<std::once_flag>();
    client->connect([](const selvane_manager::SelvaneRemoteError&) {},
                    [&service, once](const selvane_manager::SelvaneStartedConnectionInfo& info) {
                        std::call_once(*once, [&] { service.set_value(info.service() ? *info.service() : nullptr); });
                    });
    auto proxy = service.get_future().get();
    if (!proxy) {
        std::fprintf(stderr, "no connection to the extension\n");
        return 1;
    }
    platform::dispatch::Semaphore filtering;
    proxy->executeCommands(kFilterOn, [&] { filtering.signal(); });
    if (!filtering.wait(10s)) return 1;
    using Type = platform::testing::DnsRecord::Type;
    platform::testing::deliverDnsAnswer(platform::testing::dnsAnswer(kHost, {{kHost, Type::a, kAddress, 3600}}));
    // The first flow asks the vendor and fills the cache.
    if (!platform::testing::exchange(kAddress, server.port(), kRequest).reply ||
        !extension.waitForLine("Detected outbound flow on hostname: " + kHost)) {
        std::fprintf(stderr, "the first flow was not judged\n");
        return 1;
    }
    extension.setRecording(false);
    firstDataLatency(server, 200);
    long filteredFailed = 0;
    double filtered = flowsPerSecond(server, seconds, 4, filteredFailed);
    Latency filteredLatency = firstDataLatency(server, connections);
    extension.setRecording(true);
    bool allJudged = extension.countStarting("Kernel flow source: no verdict") == 0;

    std::printf("%d sequential connections for the latency, %lld s of 4 clients at once for the rate\n", connections,
                static_cast<long long>(seconds.count()));
    report("no filter", unfiltered, unfilteredFailed, unfilteredLatency);
    report("filtered", filtered, filteredFailed, filteredLatency);
    std::printf("added by the filter: median %.1f us, p99 %.1f us; rate %.0f%% of unfiltered%s\n",
                filteredLatency.median - unfilteredLatency.median, filteredLatency.p99 - unfilteredLatency.p99,
                100 * filtered / unfiltered, allJudged ? "" : " (some flows waited out their verdict)");
    if (auto c = client->connectionToExtension()) c->invalidate();
    return 0;
}
