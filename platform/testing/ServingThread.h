// Test support: the thread of a test server (a listener, a DNS server) and the wake-up that ends it. The
// thread's loop polls the descriptor it is given beside its own and returns once that is readable; stop()
// (or the destructor) signals it and joins the thread. Call stop() before closing what the loop reads.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

namespace platform::testing {

class ServingThread {
public:
    ServingThread() : stop_(::eventfd(0, EFD_CLOEXEC)) {}
    ~ServingThread() {
        stop();
        ::close(stop_);
    }
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    // Runs `loop(stopDescriptor)` on the thread.
    void start(std::function<void(int)> loop) { thread_ = std::thread(std::move(loop), stop_); }

    void stop() {
        if (!thread_.joinable()) return;
        std::uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) < 0) std::abort();
        thread_.join();
    }

private:
    int stop_;
    std::thread thread_;
};

}  // namespace platform::testing
