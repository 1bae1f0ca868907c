/*
 * Generates sample first payloads for tests and benchmarks: a padded TLS ClientHello, an HTTP GET
 * request filled to a size, and seeded random bytes. Each seeds a std::mt19937, so the same
 * arguments always give the same bytes. The ClientHello is built with Writer, which appends
 * big-endian values and reserves length fields that are filled in once their nested body has been
 * written. Opens and closes must pair up innermost first, because the field widths are kept on a
 * stack.
 */
#include "platform/testing/PeekSamples.h"

#include <random>
#include <stdexcept>
#include <string>

namespace platform::testing {

namespace {

// Byte sink with nested length placeholders; out is public so callers can append raw bytes
// directly, as the padding extension does.
class Writer {
public:
    void u8(unsigned v) { out.push_back(static_cast<std::uint8_t>(v)); }
    // Comma operator: high byte, then low byte.
    void u16(unsigned v) { u8(v >> 8), u8(v); }
    void u16s(std::initializer_list<unsigned> values) {
        for (unsigned v : values) u16(v);
    }
    void text(std::string_view t) { out.insert(out.end(), t.begin(), t.end()); }
    void random(std::size_t n, std::mt19937& rng) {
        for (std::size_t i = 0; i < n; ++i) u8(rng() & 0xFF);
    }
    // Reserves a big-endian length of `width` bytes, to be filled by close().
    std::size_t open(int width) {
        std::size_t at = out.size();
        // Zero bytes hold the place until close() overwrites them.
        out.insert(out.end(), static_cast<std::size_t>(width), 0);
        widths.push_back(width);
        return at;
    }
    // Pops the width of the most recent open, so `at` must be that open's offset. The length
    // counts only bytes after the placeholder: a 2-byte field at offset 5 with the vector now 15
    // long gets 15 - 5 - 2 = 8, written as 00 08. Only the low bytes of a wider length are kept.
    void close(std::size_t at) {
        int width = widths.back();
        widths.pop_back();
        std::size_t length = out.size() - at - static_cast<std::size_t>(width);
        for (int i = width - 1; i >= 0; --i, length >>= 8) out[at + static_cast<std::size_t>(i)] = length & 0xFF;
    }

    std::vector<std::uint8_t> out;

private:
    std::vector<int> widths;
};

// An extension: type, then its body behind a two-byte length.
template <class Body>
void extension(Writer& w, unsigned type, Body body) {
    // The two-byte length counts only the body, not the type or the length itself.
    w.u16(type);
    std::size_t at = w.open(2);
    body();
    w.close(at);
}

}  // namespace

std::vector<std::uint8_t> tlsClientHello(std::string_view serverName, std::size_t size, std::uint32_t seed,
                                         std::size_t hybridKeyShareBytes) {
    // Draws happen in writing order, so moving a random field changes every later random byte for
    // the same seed.
    std::mt19937 rng(seed);
    Writer w;
    w.u8(0x16);  // handshake record
    // Record version, then a two-byte record length covering everything written after it.
    w.u16(0x0301);
    std::size_t record = w.open(2);
    w.u8(0x01);  // ClientHello
    // The handshake length is three bytes wide, unlike the record's two.
    std::size_t handshake = w.open(3);
    w.u16(0x0303);
    // 32 random bytes, then a 32-byte session id with random contents.
    w.random(32, rng);
    w.u8(32);
    w.random(32, rng);
    // Cipher suite list behind a two-byte length; the values are written as given.
    std::size_t suites = w.open(2);
    w.u16s({0x0A0A, 0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013, 0xC014, 0x009C,
            0x009D, 0x002F, 0x0035});
    w.close(suites);
    w.u8(1), w.u8(0);  // null compression only
    std::size_t extensions = w.open(2);
    // An empty body still takes four bytes: the type and a zero length.
    extension(w, 0x1A1A, [] {});  // GREASE
    extension(w, 0x000A, [&] { w.u16(8), w.u16s({0x2A2A, 0x001D, 0x0017, 0x0018}); });
    extension(w, 0x000B, [&] { w.u8(1), w.u8(0); });
    extension(w, 0x0023, [] {});
    extension(w, 0x0010, [&] {
        std::size_t list = w.open(2);
        w.u8(2), w.text("h2"), w.u8(8), w.text("http/1.1");
        w.close(list);
    });
    extension(w, 0x0005, [&] { w.u8(1), w.u16(0), w.u16(0); });
    extension(w, 0x000D, [&] {
        std::size_t list = w.open(2);
        w.u16s({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601});
        w.close(list);
    });
    extension(w, 0x0012, [] {});
    // The share list holds an entry with one zero byte, an optional hybrid entry of the requested
    // size, then a 32-byte entry; since it comes before the server name, a large hybrid share
    // pushes the name further in.
    extension(w, 0x0033, [&] {
        std::size_t shares = w.open(2);
        w.u16(0x3A3A), w.u16(1), w.u8(0);
        if (hybridKeyShareBytes > 0)
            w.u16(0x11EC), w.u16(static_cast<std::uint16_t>(hybridKeyShareBytes)), w.random(hybridKeyShareBytes, rng);
        w.u16(0x001D), w.u16(32), w.random(32, rng);
        w.close(shares);
    });
    extension(w, 0x002D, [&] { w.u8(1), w.u8(1); });
    extension(w, 0x002B, [&] { w.u8(6), w.u16s({0x4A4A, 0x0304, 0x0303}); });
    extension(w, 0x001B, [&] { w.u8(2), w.u16(0x0002); });
    // An empty name leaves the server name extension out entirely.
    if (!serverName.empty()) {
        extension(w, 0x0000, [&] {
            std::size_t list = w.open(2);
            w.u8(0);  // host_name
            // The list length covers the type byte and the name; the inner length covers only the
            // name, so the inner one closes first.
            std::size_t name = w.open(2);
            w.text(serverName);
            w.close(name);
            w.close(list);
        });
    }
    extension(w, 0x0017, [] {});
    extension(w, 0xFF01, [&] { w.u8(0); });
    extension(w, 0x2A2A, [&] { w.u8(0); });
    // The padding extension fills the record to the wanted size, as browsers pad to a fixed length.
    std::size_t used = w.out.size() + 4;
    // A size that is too small throws rather than truncating, for example a 1216-byte hybrid share
    // with the default size of 1000.
    if (used > size) throw std::invalid_argument("ClientHello does not fit");
    extension(w, 0x0015, [&] { w.out.insert(w.out.end(), size - used, 0); });
    // Outermost last: each close fills a length that includes the lengths closed before it.
    w.close(extensions);
    w.close(handshake);
    w.close(record);
    return w.out;
}

// Builds a fixed header block ending in an open cookie value, then pads the cookie with seeded
// letters and digits until head, cookie and tail make exactly size bytes.
std::vector<std::uint8_t> httpGetRequest(std::string_view host, std::string_view path, std::size_t size) {
    std::string head = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
                       "\r\n"
                       "Connection: keep-alive\r\n"
                       "Upgrade-Insecure-Requests: 1\r\n"
                       "User-Agent: ExampleBrowser/5.0 (X11; Linux x86_64) ExampleEngine/537.36 (compatible) "
                       "Version/126.0.0.0 Mobile/537.36\r\n"
                       "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
                       "image/apng,*/*;q=0.8\r\n"
                       "Accept-Encoding: gzip, deflate, br, zstd\r\n"
                       "Accept-Language: en-US,en;q=0.9,de;q=0.8\r\n"
                       "Cookie: session=";
    std::string tail = "; theme=dark\r\n\r\n";
    // Throws when even an empty cookie would exceed size.
    if (head.size() + tail.size() > size) throw std::invalid_argument("request does not fit");
    std::string cookie;
    // A fixed seed, so the request depends only on host, path and size.
    std::mt19937 rng(7);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    while (head.size() + cookie.size() + tail.size() < size) cookie += alphabet[rng() % (sizeof alphabet - 1)];
    std::string request = head + cookie + tail;
    return {request.begin(), request.end()};
}

// Each byte is the low eight bits of one generator draw.
std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng() & 0xFF);
    return out;
}

}  // namespace platform::testing
