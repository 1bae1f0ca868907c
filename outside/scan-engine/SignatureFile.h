// The scan engine's signature file: which executables it reports, and how.
//
// The file "signatures.txt" in the signatures folder holds one entry per line:
//
//     <SHA-256 of the executable, 64 hexadecimal digits> <scan status> <threat type> [threat name]
//
// separated by blanks or tabs; the threat name runs to the end of the line and may hold blanks. Empty
// lines and lines whose first non-blank character is "#" are ignored. A digest may appear only once.
// Parsing is a pure function, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace outside::scan_engine {

inline constexpr std::string_view kSignatureFileName = "signatures.txt";

using Digest = std::array<std::uint8_t, 32>;

struct DigestHash {
    size_t operator()(const Digest& d) const noexcept {
        size_t h;
        static_assert(sizeof(h) <= sizeof(Digest));
        __builtin_memcpy(&h, d.data(), sizeof(h));  // already uniformly distributed
        return h;
    }
};

struct SignatureEntry {
    std::int32_t scanStatus = 0;
    std::int32_t threatType = 0;
    std::string threatName;  // empty: none
};

using SignatureTable = std::unordered_map<Digest, SignatureEntry, DigestHash>;

struct SignatureError {
    int line = 0;  // 1-based
    std::string reason;
};

std::variant<SignatureTable, SignatureError> parseSignatures(std::string_view text);

// 64 hexadecimal digits, either case; false for anything else.
bool parseDigest(std::string_view hex, Digest& out);
std::string digestHex(const Digest& digest);

}  // namespace outside::scan_engine
