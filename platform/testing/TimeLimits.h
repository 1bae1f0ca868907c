// Test support: limits of tests that check how long something took. A build with a sanitizer runs many
// times slower, so such limits stretch there rather than fail.
#pragma once

#include <chrono>

namespace platform::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// The limit, ten times as long under a sanitizer.
template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> timeLimit(std::chrono::duration<Rep, Period> limit) {
    return kUnderSanitizer ? limit * 10 : limit;
}

}  // namespace platform::testing
