/*
 * Runs every submitted task on detached worker threads that share one mutex-guarded task deque.
 * submit appends a task and starts a new worker when queued tasks outnumber idle workers, up to
 * maxWorkers. Each worker takes tasks in FIFO order and runs them outside the lock; after idling
 * for idleTimeout_ it decrements workers_ and exits. idle_ counts workers parked on wake_, which
 * is what submit compares against.
 */
#include "platform/dispatch/WorkerPool.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "platform/log/Log.h"
#include "platform/thread/Thread.h"

namespace platform::dispatch::detail {

WorkerPool& WorkerPool::shared() {
    static WorkerPool* pool = new WorkerPool;  // never destroyed: workers may outlive static destruction
    return *pool;
}

void WorkerPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every queued task beyond the idle workers would otherwise wait for a busy one.
    if (tasks_.size() > idle_ && workers_ < maxWorkers) {
        try {
            platform::thread::start([this] { work(); }).detach();
            // Counted only after the thread started, so a failed start leaves workers_ accurate
            // and the task queued.
            ++workers_;
        } catch (const std::system_error& e) {
            log::nslog(std::string("dispatch: could not start a worker thread: ") + e.what() +
                       "; the task waits for a busy worker");
        }
    }
    // An idle worker may take the task before a new one starts; the new worker then finds the
    // deque empty and idles.
    wake_.notify_one();
}

std::size_t WorkerPool::workerCount() const {
    std::lock_guard lock(mutex_);
    return workers_;
}

void WorkerPool::setIdleTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    idleTimeout_ = timeout;
    // Parked workers wake to measure their idle time against the new timeout; a shorter one can
    // make them exit at once.
    wake_.notify_all();
}

void WorkerPool::work() {
    pthread_setname_np(pthread_self(), "vx-dispatch");
    std::unique_lock lock(mutex_);
    auto idleSince = std::chrono::steady_clock::now();
    for (;;) {
        if (!tasks_.empty()) {
            {
                std::function<void()> task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                try {
                    task();
                } catch (const std::exception& e) {
                    log::nslog(std::string("dispatch: a worker task threw: ") + e.what());
                } catch (...) {
                    log::nslog("dispatch: a worker task threw a non-standard exception");
                }
            }  // the task's captures go before the lock is taken again
            lock.lock();
            // The idle timeout counts from the end of the last task, not from the worker's start.
            idleSince = std::chrono::steady_clock::now();
            continue;
        }
        // Checked on every pass, so a spurious wake-up or a wake whose task another worker took
        // just loops back here.
        if (std::chrono::steady_clock::now() - idleSince >= idleTimeout_) {
            --workers_;
            return;
        }
        ++idle_;
        wake_.wait_until(lock, idleSince + idleTimeout_);
        --idle_;
    }
}

}  // namespace platform::dispatch::detail
