#include <atomic>
#include <chrono>
#include <cstdint>

#include "kestrane/Sources/lib-mock/MockBackEnd.h"
#include "kestrane/Sources/lib-mock/MockTesting.h"

namespace kestrane::lib_mock {

namespace {
// Constant-initialised: loading the library runs no code for it.
std::atomic<std::int64_t> tickNanoseconds{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};
}  // namespace

platform::dispatch::Duration tickInterval() { return platform::dispatch::Duration(tickNanoseconds.load()); }

void testing::setTickInterval(platform::dispatch::Duration interval) { tickNanoseconds.store(interval.count()); }

}  // namespace kestrane::lib_mock
