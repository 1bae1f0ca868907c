// Timing program: real connections on loopback through the kernel path, in a network namespace of its own
// (as root), in three set-ups that take turns round after round: no filter; the floor (KernelFlowFloor.c,
// the least a filter on the queue can do per flow, under the kernel flow source's own rules, so with the
// same chain shape and one trip per flow); and the running extension judging through its kernel flow
// source. Every figure is the median of its rounds.
//
// - cached name: each connection sends one HTTP request for a host whose verdict the extension has cached
//   (allowed): flows per second from four client threads at once; and the latency that the filter adds to
//   a whole exchange, timed from before connect() to the end of the reply over sequential connections
//   (median), less that of no filter in the same round;
// - new names: each connection asks for a host never seen before, so the extension asks the vendor
//   stand-in: the whole exchange (median), against the floor's exchange plus one bare HTTPS request to the
//   stand-in (libcurl, on a kept connection, as the extension's requests are).
//
// Each comparison ends with one line "<what>: <project> vs <floor name> <floor> = <ratio>x", the ratio
// project / floor for a rate and floor / project for a time, so that bigger is better.
//
// Usage: kestrane_selvane_kernel_flow_benchmark [--rounds=<n, default 5>] [--seconds=<per rate, default 2>]
//                                               [--connections=<per exchange figure, default 300>]
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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
#include "platform/netext/NetfilterRules.h"
#include "platform/testing/LoopbackNetwork.h"
#include "platform/testing/NetworkNamespace.h"
#include "platform/testing/PeerTesting.h"
#include "platform/testing/ProgramProcess.h"
#include "platform/testing/TemporaryFolder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::testing::TcpListener;

const std::string kHost = "www.news-portal.example.org";
const std::string kAddress = "127.0.0.2";
const std::string kAnswer = R"({"status_code":0,"status_message":"ok","categories":["news","magazines"]})";
const std::string kFilterOn = R"([{"commandName":"setBlockedCategories","payload":{"categories":["gambling"]}},)"
                              R"({"commandName":"startFiltering","payload":{}}])";
constexpr std::uint16_t kExtensionQueue = 11, kFloorQueue = 12;
constexpr unsigned kMarkBit = 24;

std::string request(const std::string& host) {
    return "GET /today HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html\r\nAccept-Language: en\r\n\r\n";
}

class EventsIgnored final : public selvane_manager::SelvaneXPCClientProtocol {
public:
    void triggerEvent(std::string, std::function<void()> reply) override { reply(); }
    void hello(std::function<void()> reply) override { reply(); }
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::atomic<long> failures{0};

// Whole exchanges, one after the other: the median time from before connect() to the end of the reply.
double exchangeMicros(TcpListener& server, int connections, const std::function<std::string(int)>& host) {
    std::vector<double> samples;
    for (int i = 0; i < connections; ++i) {
        const std::string bytes = request(host(i));
        const auto start = Clock::now();
        auto e = platform::testing::exchange(kAddress, server.port(), bytes, 10s);
        const auto took = Clock::now() - start;
        if (!e.reply) {
            ++failures;
            continue;
        }
        samples.push_back(micros(took));
    }
    return median(samples);
}

// Connections that completed their exchange per second, from `threads` clients at once.
double flowsPerSecond(TcpListener& server, std::chrono::seconds length, int threads) {
    std::atomic<long> done{0};
    const std::string bytes = request(kHost);
    const auto start = Clock::now();
    const auto end = start + length;
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            while (Clock::now() < end) {
                auto e = platform::testing::exchange(kAddress, server.port(), bytes, 10s);
                if (e.reply) {
                    ++done;
                } else {
                    ++failures;
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// One bare HTTPS request to the vendor stand-in after another, on one kept connection: the median.
double bareHttpsMicros(const outside::url_status_service::UrlStatusServer& vendor, int requests, int& serial) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_CAINFO, vendor.caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "X-Quillon-ClientId: benchmark");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    std::string body;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    std::vector<double> samples;
    // The first request opens the connection, as the extension's first look-up does.
    for (int i = -1; i < requests; ++i) {
        const std::string url =
            "https://" + vendor.host() + "/url/status?url=bare" + std::to_string(serial++) + ".example.org";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        body.clear();
        const auto start = Clock::now();
        const CURLcode result = curl_easy_perform(curl);
        const auto took = Clock::now() - start;
        if (result != CURLE_OK) {
            ++failures;
            continue;
        }
        if (i >= 0) samples.push_back(micros(took));
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return median(samples);
}

// The kernel flow source's rules for the floor's queue, installed for its life.
class FloorRules {
public:
    FloorRules() {
        platform::netext::NetfilterRuleOptions options{kFloorQueue, {}, platform::netext::FlowMarks::fromLowestBit(kMarkBit)};
        for (auto family : {platform::netext::IpFamily::ipv4, platform::netext::IpFamily::ipv6}) {
            std::string why;
            if (!platform::netext::installRules(family, options, &why))
                throw std::runtime_error("cannot install the floor's rules: " + why);
        }
    }
    ~FloorRules() {
        for (auto family : {platform::netext::IpFamily::ipv4, platform::netext::IpFamily::ipv6}) {
            std::string why;
            platform::netext::removeRules(family, &why);
        }
    }
};

struct Figures {
    std::vector<double> rate, exchange, added, newNames;
};

void line(const char* what, double project, const char* floorName, double floor, bool time, const char* unit) {
    double ratio = time ? floor / project : project / floor;
    std::printf("%s: %.1f%s vs %s %.1f%s = %.2fx\n", what, project, unit, floorName, floor, unit, ratio);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace selvane::testing;
    int rounds = 5, secondsPerRate = 2, connections = 300;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&a](const std::string& name, int& into, int least) {
            if (!a.starts_with(name + "=")) return false;
            into = std::max(least, std::atoi(a.c_str() + name.size() + 1));
            return true;
        };
        if (!value("--rounds", rounds, 1) && !value("--seconds", secondsPerRate, 1) &&
            !value("--connections", connections, 10)) {
            std::fprintf(stderr, "unknown argument %s; see the program's opening comment\n", a.c_str());
            return 2;
        }
    }
    const auto seconds = std::chrono::seconds(secondsPerRate);
    const int newNameConnections = std::max(10, connections / 3);

    platform::testing::enterOwnNetworkNamespace();
    if (const auto& why = platform::testing::netfilterQueueUnavailable()) {
        std::printf("Not measured: %s\n", why->c_str());
        return 0;
    }
    // Many short connections: their conntrack entries, of this namespace only, should not outlive them.
    std::ofstream("/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_time_wait") << "1\n";
    curl_global_init(CURL_GLOBAL_DEFAULT);
    platform::testing::TemporaryFolder root("vx-kernel-bench");
    outside::url_status_service::UrlStatusServer vendor({{kHost, {200, kAnswer, 0, 0}}});
    // Read once per process: set before anything reads the settings, and inherited by the extension.
    ::setenv("VX_SYSTEM_ROOT", root.path().c_str(), 1);
    platform::testing::allowTestPeers();
    ::setenv("VX_URL_STATUS_HOST", vendor.host().c_str(), 1);
    ::setenv("VX_CA_FILE", vendor.caFile().c_str(), 1);
    auto configure = [](bool enabled) {
        return platform::netext::saveFilterPreferences(
            {enabled, "Content Filtering Extension", platform::netext::NEFilterProviderConfiguration{true, false}});
    };
    if (!configure(false)) return 1;

    TcpListener server(kAddress, "HTTP/1.1 204 No Content\r\n\r\n");
    ExtensionProcess extension({"VX_KERNEL_FLOW_SOURCE=1", "VX_KERNEL_FLOW_QUEUE=" + std::to_string(kExtensionQueue),
                                "VX_KERNEL_FLOW_MARK_BIT=" + std::to_string(kMarkBit)});
    if (!extension.waitForLine("Kernel flow source: the filter configuration is not enabled; no flows are taken "
                               "from the kernel")) {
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

    // Its log is kept while it switches, and dropped while flows are measured.
    long judging = 0, stopped = 0;
    auto extensionOn = [&](bool on) {
        extension.setRecording(true);
        if (!configure(on)) return false;
        bool done = on ? extension.waitForLineStarting("Kernel flow source: judging the new outbound TCP flows", ++judging)
                       : extension.waitForLine("Kernel flow source: stopped judging flows; the rules are removed", ++stopped);
        extension.setRecording(false);
        return done;
    };

    // Warm every side once: the machine, the floor, the extension's cache of the one name.
    exchangeMicros(server, 100, [](int) { return kHost; });
    if (!extensionOn(true)) return 1;
    extension.setRecording(true);
    if (exchangeMicros(server, 1, [](int) { return kHost; }) == 0 ||
        !extension.waitForLine("Detected outbound flow on hostname: " + kHost)) {
        std::fprintf(stderr, "the first flow was not judged\n");
        return 1;
    }
    if (!extensionOn(false)) return 1;

    Figures none, floor, project;
    std::vector<double> bare;
    int fresh = 0, bareSerial = 0;
    auto freshName = [&fresh](int) { return "n" + std::to_string(fresh++) + ".fresh.example.org"; };
    for (int round = 0; round < rounds; ++round) {
        const double noneExchange = exchangeMicros(server, connections, [](int) { return kHost; });
        none.exchange.push_back(noneExchange);
        none.rate.push_back(flowsPerSecond(server, seconds, 4));
        {
            FloorRules rules;
            platform::testing::ProgramProcess floorProcess(platform::testing::reportingProgram(
                VX_KERNEL_FLOW_FLOOR, {std::to_string(kFloorQueue), std::to_string(1u << kMarkBit)}));
            if (!floorProcess.waitForOutputLine("ready")) {
                std::fprintf(stderr, "the floor did not start\n");
                return 1;
            }
            const double e = exchangeMicros(server, connections, [](int) { return kHost; });
            floor.exchange.push_back(e);
            floor.added.push_back(e - noneExchange);
            floor.rate.push_back(flowsPerSecond(server, seconds, 4));
            floor.newNames.push_back(exchangeMicros(server, newNameConnections, freshName));
        }
        bare.push_back(bareHttpsMicros(vendor, newNameConnections, bareSerial));
        if (!extensionOn(true)) return 1;
        const double e = exchangeMicros(server, connections, [](int) { return kHost; });
        project.exchange.push_back(e);
        project.added.push_back(e - noneExchange);
        project.rate.push_back(flowsPerSecond(server, seconds, 4));
        project.newNames.push_back(exchangeMicros(server, newNameConnections, freshName));
        if (!extensionOn(false)) return 1;
    }
    const bool allJudged = extension.countStarting("Kernel flow source: no verdict") == 0;

    std::printf("%d rounds; each: %d sequential connections for an exchange, %lld s of 4 clients at once for a rate, "
                "%d new names\n",
                rounds, connections, static_cast<long long>(seconds.count()), newNameConnections);
    std::printf("%-24s %10s %16s %16s %20s\n", "", "flows/s", "exchange (us)", "added (us)", "new name exch. (us)");
    std::printf("%-24s %10.0f %16.1f %16s %20s\n", "no filter", median(none.rate), median(none.exchange), "-", "-");
    std::printf("%-24s %10.0f %16.1f %16.1f %20.1f\n", "one-packet C floor", median(floor.rate),
                median(floor.exchange), median(floor.added), median(floor.newNames));
    std::printf("%-24s %10.0f %16.1f %16.1f %20.1f\n", "extension", median(project.rate), median(project.exchange),
                median(project.added), median(project.newNames));
    std::printf("bare HTTPS request to the vendor stand-in: %.1f us\n", median(bare));
    std::printf("failed exchanges: %ld%s\n", failures.load(), allJudged ? "" : "; some flows waited out their verdict");
    std::vector<double> floorPlusBare;
    for (int round = 0; round < rounds; ++round) floorPlusBare.push_back(floor.newNames[round] + bare[round]);
    line("kernel path, cached name, flows/s", median(project.rate), "one-packet C floor", median(floor.rate), false, "");
    line("kernel path, cached name, latency added to a whole exchange", median(project.added), "one-packet C floor",
         median(floor.added), true, " us");
    line("kernel path, new names, whole exchange", median(project.newNames),
         "one-packet C floor exchange + bare HTTPS request", median(floorPlusBare), true, " us");
    if (auto c = client->connectionToExtension()) c->invalidate();
    curl_global_cleanup();
    return 0;
}
