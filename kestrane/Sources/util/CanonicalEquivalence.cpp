/*
 * Compares two texts by decoding each to code points, decomposing each code point through the
 * generated tables (Hangul syllables by arithmetic), stably sorting each run of combining marks by
 * class, and comparing the resulting sequences. Invalid bytes stay distinct values, so malformed
 * input matches only identical bytes.
 */
#include "kestrane/Sources/util/CanonicalEquivalence.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrane::util {

namespace {

// One table row: the code point and the first `length` entries of `parts` it decomposes into. Rows
// must be sorted by codePoint for the binary search below.
struct Decomposition {
    char32_t codePoint;
    std::uint8_t length;
    char32_t parts[4];
};

// Sorted by codePoint; a code point absent from the table has class 0.
struct CombiningClass {
    char32_t codePoint;
    std::uint8_t value;
};

#include "kestrane/Sources/util/CanonicalDecompositionTables.inc"

// Invalid bytes become values above the Unicode range, so they only ever equal themselves.
constexpr char32_t kRawByteBase = 0x110000;

std::vector<char32_t> decodeUtf8(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        // Length from the lead byte's high bits (0xxxxxxx, 110xxxxx, 1110xxxx, 11110xxx); a
        // continuation byte or 0xF8 and above gives 0 and is invalid.
        size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
        char32_t cp = 0;
        bool ok = len != 0 && i + len <= s.size();
        if (ok) {
            // 0x7F >> len keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07
            // for four.
            cp = len == 1 ? b0 : b0 & (0x7F >> len);
            for (size_t k = 1; k < len && ok; ++k) {
                auto b = static_cast<unsigned char>(s[i + k]);
                ok = (b & 0xC0) == 0x80;
                cp = (cp << 6) | (b & 0x3F);
            }
            // Rejects overlong forms, values past U+10FFFF and surrogates: C0 AF decodes to 0x2F,
            // below the two-byte minimum 0x80, so it fails.
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        // Only the lead byte is consumed, so for C0 AF the next byte AF is judged alone and also
        // becomes a raw value.
        if (!ok) {
            out.push_back(kRawByteBase + b0);
            ++i;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

std::uint8_t combiningClass(char32_t cp) {
    auto it = std::lower_bound(std::begin(kCombiningClasses), std::end(kCombiningClasses), cp,
                               [](const CombiningClass& c, char32_t v) { return c.codePoint < v; });
    return it != std::end(kCombiningClasses) && it->codePoint == cp ? it->value : 0;
}

void appendDecomposed(char32_t cp, std::vector<char32_t>& out) {
    constexpr char32_t sBase = 0xAC00, lBase = 0x1100, vBase = 0x1161, tBase = 0x11A7;
    constexpr char32_t vCount = 21, tCount = 28, nCount = vCount * tCount, sCount = 11172;
    // U+AC01 has index 1: 0x1100, then 0x1161, then trailing 0x11A8; U+AC00 has index 0 and no
    // trailing part.
    if (cp >= sBase && cp < sBase + sCount) {
        char32_t index = cp - sBase;
        out.push_back(lBase + index / nCount);
        out.push_back(vBase + (index % nCount) / tCount);
        if (index % tCount) out.push_back(tBase + index % tCount);
        return;
    }
    auto it = std::lower_bound(std::begin(kDecompositions), std::end(kDecompositions), cp,
                               [](const Decomposition& d, char32_t v) { return d.codePoint < v; });
    if (it != std::end(kDecompositions) && it->codePoint == cp) {
        out.insert(out.end(), it->parts, it->parts + it->length);
    } else {
        out.push_back(cp);
    }
}

std::vector<char32_t> canonicalDecomposition(std::string_view s) {
    std::vector<char32_t> out;
    for (char32_t cp : decodeUtf8(s)) appendDecomposed(cp, out);
    // Canonical ordering: each run of combining marks sorted by class, stably.
    size_t i = 0;
    while (i < out.size()) {
        if (combiningClass(out[i]) == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < out.size() && combiningClass(out[j]) != 0) ++j;
        // A class-0 code point ends each run, so marks never cross a base character; the stable
        // sort keeps equal-class marks in their order.
        std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j),
                         [](char32_t a, char32_t b) { return combiningClass(a) < combiningClass(b); });
        i = j;
    }
    return out;
}

}  // namespace

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    // Byte-equal texts skip decoding.
    if (a == b) return true;
    return canonicalDecomposition(a) == canonicalDecomposition(b);
}

}  // namespace kestrane::util
