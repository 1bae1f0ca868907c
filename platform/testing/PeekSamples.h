// Test support: first outbound bytes of typical flows, as a filter would peek at them, for the tests and
// the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::testing {

// A TLS 1.3 ClientHello record as a current browser sends it: record and handshake headers, random,
// session id, cipher suites, and extensions with the server name among them (none when it is empty),
// padded to `size` bytes.
// The random parts come from `seed`. With `hybridKeyShareBytes`, the key share extension (before the
// server name) also carries a post-quantum hybrid share of that many bytes (1216 for X25519MLKEM768), as
// browsers now send, which puts the server name past the first 1000 bytes.
std::vector<std::uint8_t> tlsClientHello(std::string_view serverName, std::size_t size = 1000,
                                         std::uint32_t seed = 1, std::size_t hybridKeyShareBytes = 0);

// An HTTP/1.1 GET request with a browser's usual headers, its cookie header filled to make `size` bytes.
std::vector<std::uint8_t> httpGetRequest(std::string_view host, std::string_view path, std::size_t size = 1000);

std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint32_t seed);

}  // namespace platform::testing
