// What a host pays for the libraries, through their C interface:
//   - Execute: one execute call on the host's thread (copy, slot read, queue), with libdraskel, whose lists
//     meet no service here and answer with the all-false state on "lib-calls".
//   - QueuedListMemory: the resident memory that a million lists take while "lib-calls" is held (a host
//     whose service is down or slow keeps queuing), per list.
//   - StartFilteringToCallback: from the execute call of "startFiltering" (then "stopFiltering") to its
//     state event in the callback, over the real Selvane; against BareRoundTrip, an XPC call with its reply
//     to the same Selvane in the same run.
// The last two need a host bundle below Applications: the program copies itself into
// <root>/Applications/Bench.app under a temporary system root, starts Selvane there and runs the
// benchmarks from that copy.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "kestrane/Sources/selvane-manager/SelvaneClient.h"
#include "kestrane/Tests/selvane-integration-tests/ExtensionProcess.h"
#include "platform/testing/ProgramProcess.h"
#include "platform/testing/TemporaryFolder.h"
#include "vx/draskel.h"
#include "vx/kestrane.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::mutex mutex;
std::condition_variable changed;
long events = 0;
std::string lastEvent;
bool holdCallbacks = false;

extern "C" void onEvent(void*, const char* event) {
    std::unique_lock lock(mutex);
    ++events;
    lastEvent = event;
    changed.notify_all();
    changed.wait(lock, [] { return !holdCallbacks; });
}

bool waitForEvents(long count, std::chrono::seconds timeout = 600s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return events >= count; });
}

long residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

const char* const kStartScanning = R"([{"commandName":"startScanning","payload":{}}])";

void Execute(benchmark::State& state) {
    vx_process_scanning_initialize(nullptr, onEvent, R"({"currentTimestamp":0})");
    long before;
    {
        std::lock_guard lock(mutex);
        before = events;
    }
    long sent = 0;
    for (auto _ : state) {
        vx_process_scanning_execute_commands(kStartScanning);
        ++sent;
    }
    waitForEvents(before + sent);  // drained before the next run; the loop's timing has ended
}

void QueuedListMemory(benchmark::State& state) {
    vx_process_scanning_initialize(nullptr, onEvent, R"({"currentTimestamp":0})");
    constexpr long lists = 1'000'000;
    for (auto _ : state) {
        long before;
        {
            std::lock_guard lock(mutex);
            holdCallbacks = true;
            before = events;
        }
        vx_process_scanning_execute_commands(kStartScanning);
        waitForEvents(before + 1);  // "lib-calls" now waits inside the callback
        const long rss = residentBytes();
        for (long i = 0; i < lists; ++i) vx_process_scanning_execute_commands(kStartScanning);
        state.counters["bytes_per_queued_list"] = static_cast<double>(residentBytes() - rss) / lists;
        {
            std::lock_guard lock(mutex);
            holdCallbacks = false;
        }
        changed.notify_all();
        waitForEvents(before + 1 + lists);
    }
}

// ---- over the real Selvane, from the bundle copy

void StartFilteringToCallback(benchmark::State& state) {
    vx_content_filtering_initialize(nullptr, onEvent, R"({"currentTimestamp":0})");
    vx_content_filtering_execute_commands(R"([{"commandName":"activateNativeService","payload":{}}])");
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 20s, [] { return lastEvent.find("\"nativeServiceAvailable\":true") != std::string::npos; })) {
            state.SkipWithError("no connection to Selvane");
            return;
        }
    }
    bool on = false;
    for (auto _ : state) {
        on = !on;
        vx_content_filtering_execute_commands(on ? R"([{"commandName":"startFiltering","payload":{}}])"
                                                 : R"([{"commandName":"stopFiltering","payload":{}}])");
        const std::string wanted = on ? "\"isFiltering\":true" : "\"isFiltering\":false";
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 20s, [&] { return lastEvent.find(wanted) != std::string::npos; })) {
            state.SkipWithError("no state event");
            return;
        }
    }
}

struct Exported final : selvane_manager::SelvaneXPCClientProtocol {
    void triggerEvent(std::string, std::function<void()> reply) override { reply(); }
    void hello(std::function<void()> reply) override { reply(); }
};

void BareRoundTrip(benchmark::State& state) {
    auto client = selvane_manager::SelvaneClient::make(std::make_shared<Exported>(), VX_SELVANE_MACH_SERVICE);
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<selvane_manager::SelvaneXPCServiceProtocol> service;
    client->connect([](const selvane_manager::SelvaneRemoteError&) {},
                    [&](const selvane_manager::SelvaneStartedConnectionInfo& info) {
                        std::lock_guard lock(m);
                        if (info.service()) service = *info.service();
                        cv.notify_all();
                    });
    {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 20s, [&] { return service != nullptr; })) {
            state.SkipWithError("no connection to Selvane");
            return;
        }
    }
    for (auto _ : state) {
        bool replied = false;
        service->uuid([&](std::string) {
            std::lock_guard lock(m);
            replied = true;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return replied; });
    }
}

int runBenchmarks(int argc, char** argv) {
    // The libraries' log lines would drown the figures.
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int savedError = ::dup(STDERR_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::dup2(savedError, STDERR_FILENO);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (::getenv("VX_BENCH_IN_BUNDLE")) {
        benchmark::RegisterBenchmark("StartFilteringToCallback", StartFilteringToCallback)->UseRealTime();
        benchmark::RegisterBenchmark("BareRoundTrip", BareRoundTrip)->UseRealTime();
        return runBenchmarks(argc, argv);
    }
    benchmark::RegisterBenchmark("Execute", Execute);
    benchmark::RegisterBenchmark("QueuedListMemory", QueuedListMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
    runBenchmarks(argc, argv);

    platform::testing::TemporaryFolder root("vx-bench");
    const fs::path bundle = root / "Applications/Bench.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file("/proc/self/exe", bundle / "Contents/MacOS/Bench");
    fs::permissions(bundle / "Contents/MacOS/Bench", fs::perms::owner_all);
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>PMIExtensionMachServiceName</key>"
           "<string>" VX_SELVANE_MACH_SERVICE "</string></dict></plist>\n";
    const std::vector<std::string> environment{
        "VX_SYSTEM_ROOT=" + root.path(), "VX_XPC_FOLDER=" + root / "xpc", "VX_FLOW_SOURCE_SOCKET=" + root / "flows",
        "VX_PEER_EXECUTABLE_FOLDERS=" + std::string(VX_BINARY_DIR) + ":" + root.path()};
    selvane::testing::ExtensionProcess selvane(environment);
    if (!selvane.waitForLine("Service Started, waiting for new connections")) return 1;
    selvane.setRecording(false);
    ::setenv("VX_XPC_FOLDER", (root / "xpc").c_str(), 1);
    for (const std::string& e : environment) ::putenv(const_cast<char*>((new std::string(e))->c_str()));
    ::setenv("VX_BENCH_IN_BUNDLE", "1", 1);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    platform::testing::ProgramProcess bench(
        {(bundle / "Contents/MacOS/Bench").string(), arguments, {}, false, root.path()});
    bench.waitFor([](const platform::testing::ProgramProcess::Line&) { return false; }, 1, 600s);
    return 0;
}
