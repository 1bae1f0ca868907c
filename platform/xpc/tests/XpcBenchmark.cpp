// The round trip of a call with a 200-byte text and an empty reply, to a service in another process,
// against a bare Unix-socket ping-pong of the same sizes between two processes. Both are chained: the next
// XPC call leaves from the reply handler of the one before, and the bare client writes the next ping as
// soon as it has read the pong. Reports microseconds per round trip for both and their ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/dispatch/Semaphore.h"
#include "platform/testing/BareSocket.h"
#include "platform/testing/PeerTesting.h"
#include "platform/testing/ProgramProcess.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/xpc/WireFormat.h"
#include "platform/xpc/Xpc.h"
#include "platform/xpc/tests/TestProtocols.h"

namespace platform::xpc::testing {
namespace {

using platform::testing::ProgramProcess;
using platform::testing::reportingProgram;

constexpr int kChain = 2000;
const std::string kText(200, 't');

// Sends ping:reply: calls one after the other, each from the reply handler of the one before.
class Chain {
public:
    explicit Chain(const std::shared_ptr<Connection>& connection)
        : proxy_(connection->remoteObjectProxyWithErrorHandler([this](const foundation::NSError&) {
              failed_ = true;
              done_.signal();
          })) {}
    // False when a call failed.
    bool run(int calls) {
        left_ = calls;
        next();
        done_.wait();
        return !failed_;
    }

private:
    void next() {
        if (left_-- == 0) {
            done_.signal();
            return;
        }
        proxy_.ping(kText, [this] { next(); });
    }
    EchoProxy proxy_;
    int left_ = 0;
    std::atomic<bool> failed_{false};
    dispatch::Semaphore done_;
};

// The settings are read once per process, so every run shares one folder.
const platform::testing::TemporaryFolder& benchmarkFolder() {
    static const platform::testing::TemporaryFolder folder("vx-xpc-bench");
    static const bool configured = [] {
        ::setenv("VX_XPC_FOLDER", (folder / "xpc").c_str(), 1);
        platform::testing::allowTestPeers();
        return true;
    }();
    (void)configured;
    return folder;
}


void measure(benchmark::State& state) {
    const auto& folder = benchmarkFolder();
    const std::string service = "com.vx.bench";

    ProgramProcess xpcServer(reportingProgram(VX_XPC_TEST_PEER, {"serve", service}));
    // Each run gets a socket of its own: the bare server leaves its file behind.
    static int runs = 0;
    const std::string barePath = folder / ("bare-" + std::to_string(++runs));
    ProgramProcess bareServer(reportingProgram(VX_XPC_TEST_PEER, {"bare", barePath}));
    if (!xpcServer.waitForOutputLine("ready") || !bareServer.waitForOutputLine("ready")) {
        state.SkipWithError("the servers did not start");
        return;
    }
    auto connection = Connection::toMachService(service);
    EchoTable::useAsRemote(*connection);
    connection->resume();
    Chain chain(connection);
    int bare = platform::testing::connectBare(barePath);
    // Connects and warms up.
    if (!chain.run(100)) {
        state.SkipWithError("the service did not answer");
        return;
    }
    platform::testing::bareRoundTrips(bare, "ping:reply:", kText, 100);

    using Clock = std::chrono::steady_clock;
    Clock::duration xpcTime{}, bareTime{};
    long roundTrips = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!chain.run(kChain)) {
            state.SkipWithError("the service did not answer");
            break;
        }
        auto middle = Clock::now();
        platform::testing::bareRoundTrips(bare, "ping:reply:", kText, kChain);
        auto end = Clock::now();
        xpcTime += middle - start;
        bareTime += end - middle;
        roundTrips += kChain;
    }
    ::close(bare);
    connection->invalidate();
    auto micros = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(roundTrips);
    };
    state.counters["xpc_us"] = micros(xpcTime);
    state.counters["bare_us"] = micros(bareTime);
    state.counters["ratio"] = micros(xpcTime) / micros(bareTime);
}

void BM_RoundTripXpcVersusBareSocket(benchmark::State& state) {
    // The servers are reaped on the way out, whatever went wrong.
    try {
        measure(state);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK(BM_RoundTripXpcVersusBareSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace platform::xpc::testing
