#include "kestrane/Sources/util/HostnameExtraction.h"

#include <algorithm>
#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kestrane/Sources/util/UnicodeCategories.h"
#include "platform/netext/NEFilterSocketFlow.h"
#include "platform/netext/SystemVersion.h"

namespace kestrane::util {

namespace {

// The bytes a scanned name is made of; every other byte value separates.
constexpr std::array<bool, 256> kNameByte = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    table['-'] = true;
    table['_'] = true;
    return table;
}();

struct CodePoint {
    char32_t value = 0;
    size_t length = 1;
    bool valid = false;
};

// Decodes the UTF-8 sequence at `i`; a byte that does not start a well-formed sequence is one invalid unit.
CodePoint decodeUtf8(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b = byte(i);
    if (b < 0x80) return {b, 1, true};
    size_t continuation;
    char32_t cp;
    char32_t minimum;
    if (b >= 0xC2 && b <= 0xDF) {
        continuation = 1, cp = b & 0x1F, minimum = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        continuation = 2, cp = b & 0x0F, minimum = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        continuation = 3, cp = b & 0x07, minimum = 0x10000;
    } else {
        return {};
    }
    if (continuation >= s.size() - i) return {};
    for (size_t k = 1; k <= continuation; ++k) {
        std::uint8_t c = byte(i + k);
        if ((c & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, continuation + 1, true};
}

// One bit per byte of a block of up to 64 bytes, bit k for the block's byte k.
struct BlockClasses {
    std::uint64_t names = 0;
    std::uint64_t letters = 0;  // a-z
};

BlockClasses classify(const std::uint8_t* bytes, size_t count) {
    BlockClasses classes;
    size_t k = 0;
#if defined(__SSE2__)
    // Unsigned range checks: shift the range to start at -128, then one signed comparison.
    auto inRange = [](__m128i v, char first, int length) {
        return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - first))),
                              _mm_set1_epi8(static_cast<char>(-128 + length)));
    };
    for (; k + 16 <= count; k += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
        __m128i letters = inRange(v, 'a', 26);
        __m128i names = _mm_or_si128(_mm_or_si128(letters, inRange(v, '0', 10)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))));
        classes.names |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(names))} << k;
        classes.letters |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(letters))} << k;
    }
#endif
    for (; k < count; ++k) {
        classes.names |= std::uint64_t{kNameByte[bytes[k]]} << k;
        classes.letters |= std::uint64_t{bytes[k] >= 'a' && bytes[k] <= 'z'} << k;
    }
    return classes;
}

// Where the candidate whose last name byte is at `last` began: the walk back crosses name bytes and single
// separators, and stops at two separators in a row or at the skipped bytes.
size_t candidateStart(std::span<const std::uint8_t> data, size_t last) {
    size_t start = last;
    while (true) {
        if (start >= 3 && kNameByte[data[start - 1]]) {
            start -= 1;
        } else if (start >= 4 && kNameByte[data[start - 2]]) {
            start -= 2;  // over a single separator
        } else {
            return start;
        }
    }
}

// The candidate scanned from `begin` up to `end`, whose last byte is the separator that stood for its
// trailing dot; nullopt unless it is long enough and its last label is two or more of a-z.
std::optional<std::string> examineCandidate(std::span<const std::uint8_t> data, size_t begin, size_t end) {
    if (end - begin < 6) return std::nullopt;
    const size_t nameEnd = end - 1;
    size_t lastLabel = nameEnd;
    while (lastLabel > begin && kNameByte[data[lastLabel - 1]]) --lastLabel;
    // A candidate never starts with a separator, so reaching `begin` means one label only.
    if (lastLabel == begin || nameEnd - lastLabel < 2) return std::nullopt;
    for (size_t i = lastLabel; i < nameEnd; ++i)
        if (data[i] < 'a' || data[i] > 'z') return std::nullopt;

    std::string name(nameEnd - begin, '.');
    for (size_t i = begin; i < nameEnd; ++i)
        if (kNameByte[data[i]]) name[i - begin] = static_cast<char>(data[i]);
    return name;
}

}  // namespace

HostnameAndUrl extractHostnameAndUrl(const platform::netext::NEFilterFlow& flow, std::span<const std::uint8_t> data) {
    return extractHostnameAndUrl(flow, data, platform::netext::isSystemOlderThanMacOS11());
}

HostnameAndUrl extractHostnameAndUrl(const platform::netext::NEFilterFlow& flow, std::span<const std::uint8_t> data,
                                     bool systemOlderThanMacOS11) {
    if (!systemOlderThanMacOS11) {
        if (const auto* socketFlow = dynamic_cast<const platform::netext::NEFilterSocketFlow*>(&flow)) {
            // URL guarantees a present host is not empty.
            if (const auto& url = socketFlow->URL(); url && url->host()) return {*url->host(), url->absoluteString()};
            if (const auto& remote = socketFlow->remoteHostname(); remote && isHostname(*remote))
                return {*remote, std::nullopt};
        }
    }
    return {extractString(data).value_or(std::string()), std::nullopt};
}

bool isHostname(std::string_view text) {
    // Empty labels do not count, so trailing dots are ignored and the last label is what follows the last
    // dot before them; a second label exists when anything but dots precedes it.
    size_t end = text.find_last_not_of('.');
    if (end == std::string_view::npos) return false;
    std::string_view upToLast = text.substr(0, end + 1);
    size_t dot = upToLast.rfind('.');
    if (dot == std::string_view::npos || upToLast.substr(0, dot).find_first_not_of('.') == std::string_view::npos)
        return false;
    std::string_view last = upToLast.substr(dot + 1);

    // A combining mark belongs to the character before it; at the start of the label it stands alone and
    // is no letter.
    size_t characters = 0;
    for (size_t i = 0; i < last.size();) {
        CodePoint cp = decodeUtf8(last, i);
        if (!cp.valid) return false;
        i += cp.length;
        if (characters > 0 && isCombiningMark(cp.value)) continue;
        if (!isLetter(cp.value)) return false;
        ++characters;
    }
    return characters >= 2;
}

// The scan is a state machine over the bytes, but it has a simple consequence that allows reading the
// bytes a block at a time without a branch per byte: a candidate ends exactly where a name byte is followed
// by two separators, and it began at the first name byte after the last two separators in a row before
// that. The two skipped bytes count as separators. Only ends after two a-z bytes can pass, so only those
// are examined.
std::optional<std::string> extractString(std::span<const std::uint8_t> data) {
    const size_t size = data.size();
    BlockClasses previous;
    for (size_t base = 0; base < size; base += 64) {
        const size_t count = std::min<size_t>(64, size - base);
        BlockClasses block = classify(data.data() + base, count);
        if (base == 0) {
            block.names &= ~std::uint64_t{3};
            block.letters &= ~std::uint64_t{3};
        }
        auto before = [](std::uint64_t bits, std::uint64_t previousBits, int distance) {
            return (bits << distance) | (previousBits >> (64 - distance));
        };
        std::uint64_t ends = before(block.names, previous.names, 2) & ~before(block.names, previous.names, 1) &
                             ~block.names & before(block.letters, previous.letters, 2) &
                             before(block.letters, previous.letters, 3);
        if (count < 64) ends &= (std::uint64_t{1} << count) - 1;  // past the end nothing separates
        for (; ends != 0; ends &= ends - 1) {
            const size_t end = base + static_cast<size_t>(std::countr_zero(ends));
            if (auto name = examineCandidate(data, candidateStart(data, end - 2), end)) return name;
        }
        previous = block;
    }
    return std::nullopt;
}

}  // namespace kestrane::util
