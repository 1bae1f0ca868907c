// Internal: the threads that run every queue's blocks.
//
// Blocks may block for long (bounded waits, polls, child processes), so the pool never lets a task wait
// for a busy worker: when no worker is idle it starts another, up to a generous bound, and a worker idle
// for a while exits. No thread exists before the first task. The pool is never destroyed, so a worker that
// is still running at process exit never touches freed memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::dispatch::detail {

class WorkerPool {
public:
    static constexpr std::size_t maxWorkers = 512;

    static WorkerPool& shared();

    // `task` runs on some worker; it must not throw (an exception is logged).
    void submit(std::function<void()> task);

    std::size_t workerCount() const;
    // Tests shorten it to see idle workers go.
    void setIdleTimeout(std::chrono::milliseconds timeout);

private:
    WorkerPool() = default;
    void work();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
    std::chrono::milliseconds idleTimeout_{std::chrono::seconds(5)};
};

}  // namespace platform::dispatch::detail
