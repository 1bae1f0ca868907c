// Log lines per second to /dev/null, to a pipe (drained by a thread of its own) and to a file, each beside
// a bare write() of the same bytes to the same stream, in one run. The benchmark's thread is made one of
// the platform's own (SIGPIPE blocked for good), as the dispatch workers and the provider thread are; one
// more case logs from a foreign thread, which asks the stream's kind per line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/log/Log.h"
#include "platform/thread/Thread.h"

namespace {

const std::string kText = "Detected outbound flow on hostname: www.news-portal.example.org";

// What nslog writes for kText, near enough in size: the prefix is about 50 bytes.
const std::string kBareLine = "2026-12-17 04:05:18.123 platform_log_benchmark[1234:5678] " + kText + "\n";

enum Destination { devNull, pipeDrained, file };

// Standard error on the destination while it lives.
class Redirected {
public:
    explicit Redirected(Destination d) : saved_(::dup(STDERR_FILENO)) {
        int fd = -1;
        if (d == devNull) {
            fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        } else if (d == file) {
            char path[] = "/tmp/vx-log-bench-XXXXXX";
            fd = ::mkstemp(path);
            ::unlink(path);
        } else {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) == 0) {
                fd = fds[1];
                reader_ = std::thread([r = fds[0]] {
                    char buf[65536];
                    while (::read(r, buf, sizeof buf) > 0) {
                    }
                    ::close(r);
                });
            }
        }
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~Redirected() {
        ::dup2(saved_, STDERR_FILENO);  // the pipe's last writer goes, and its reader ends
        ::close(saved_);
        if (reader_.joinable()) reader_.join();
    }

private:
    int saved_;
    std::thread reader_;
};

void BM_Nslog(benchmark::State& state) {
    Redirected to(static_cast<Destination>(state.range(0)));
    for (auto _ : state) platform::log::nslog(kText);
    state.SetItemsProcessed(state.iterations());
}

void BM_BareWrite(benchmark::State& state) {
    Redirected to(static_cast<Destination>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(::write(STDERR_FILENO, kBareLine.data(), kBareLine.size()));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Nslog)->ArgName("dev_null0_pipe1_file2")->DenseRange(0, 2);
BENCHMARK(BM_BareWrite)->ArgName("dev_null0_pipe1_file2")->DenseRange(0, 2);

// A batch of lines from a thread that is not ours, timed on that thread.
void BM_NslogFromAForeignThread(benchmark::State& state) {
    constexpr int kBatch = 10000;
    Redirected to(static_cast<Destination>(state.range(0)));
    for (auto _ : state) {
        std::chrono::duration<double> took{};
        std::thread([&] {
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; ++i) platform::log::nslog(kText);
            took = std::chrono::steady_clock::now() - start;
        }).join();
        state.SetIterationTime(took.count());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NslogFromAForeignThread)->ArgName("dev_null0_pipe1_file2")->DenseRange(0, 2)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    platform::thread::blockSigpipeForGood();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
