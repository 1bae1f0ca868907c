// What the writer-loop test program and its test agree on: the program writes the key "Loop" of its
// standard defaults with ever larger numbers, and prints each number on its own line once that write is on
// disk. A value is the number, a colon and a long filler that depends on the number, so that a torn file
// cannot pass for a whole value.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::defaults::writer_loop {

inline constexpr std::string_view key = "Loop";

inline std::string value(std::uint64_t n) {
    std::string v = std::to_string(n) + ":";
    v.append(64 * 1024, static_cast<char>('a' + n % 26));
    return v;
}

// The number of a whole value; nullopt for anything else.
inline std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || value(n) != text) return std::nullopt;
    return n;
}

}  // namespace platform::defaults::writer_loop
