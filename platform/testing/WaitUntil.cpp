/*
 * Polls the condition every 10 milliseconds on the calling thread until it holds or the deadline
 * passes; a condition that already holds returns at once.
 */
#include "platform/testing/WaitUntil.h"

#include <thread>

namespace platform::testing {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace platform::testing
