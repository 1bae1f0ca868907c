// Test support: a value that another thread hands over once (a completion handler's result), waited for with
// a bound. When the bound passes, the running case fails with a line that names what it waited for and the
// wait gives up: nothing blocks past it, and a hand-over that comes later finds its slot still alive.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace platform::testing {

template <typename T>
class HandOver {
public:
    // The function that hands the value over: call it once, from any thread, at any time.
    std::function<void(T)> giver() const {
        return [promise = promise_](T value) { promise->set_value(std::move(value)); };
    }

    // The value, or none when it has not come within `limit` (the case then fails, naming `what`).
    std::optional<T> waitFor(const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (future_.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "waited " << limit.count() << " ms for " << what << " in vain";
            return std::nullopt;
        }
        return future_.get();
    }
    // As waitFor, with a value-initialised T in place of none.
    T valueWithin(const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitFor(what, limit).value_or(T{});
    }

private:
    std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
    std::future<T> future_ = promise_->get_future();
};

}  // namespace platform::testing
