/*
 * Classifies UTF-8 by its lead byte, which fixes the sequence length and narrows the range of the
 * second byte. The same table serves a length check, a validity scan that skips ASCII eight bytes
 * at a time, and a decoder that replaces each maximal ill-formed subpart with one U+FFFD.
 */
#include "platform/text/Utf8.h"

#include <cstdint>
#include <cstring>

namespace platform::text {

// Only the second byte has a narrowed range; the later bytes need only be continuation bytes.
// Example: C3 A9 gives 2, but E0 9F 80 gives 0, because 9F is below the A0 that E0 demands.
std::size_t wellFormedSequenceLength(std::string_view bytes) {
    if (bytes.empty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;   // overlong
        if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;   // overlong
        if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        // Lead bytes 80 to C1 and F5 to FF start no sequence. C0 and C1 could only start overlong
        // forms.
        return 0;
    }
    if (bytes.size() < length) return 0;
    if (p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return length;
}

bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Texts are mostly ASCII: eight bytes at a time while no byte has its high bit set.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // A word with any high bit set holds a non-ASCII byte; one sequence is checked below
            // and the scan comes back here. memcpy reads the eight bytes with no alignment
            // requirement.
            if (word & 0x8080808080808080u) break;
            p += 8;
        }
        if (p == end) break;
        std::size_t length = wellFormedSequenceLength(
            std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
        if (length == 0) return false;
        p += length;
    }
    return true;
}

// On failure, the longest valid prefix of a sequence is the subpart that gets replaced. Example:
// E2 82 41 turns E2 82 into one U+FFFD and resumes at 41. E0 80 80 stops at once, since 80 is
// below A0, so each of the three bytes becomes a U+FFFD.
std::string decodeUtf8Replacing(std::string_view bytes) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
        unsigned char lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Length and the range of the second byte, after the well-formed sequences of Unicode's table 3-7;
        // the narrow second-byte ranges rule out overlong forms, surrogates and values past U+10FFFF.
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3;
            low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            length = 3;
        } else if (lead == 0xED) {
            length = 3;
            high = 0x9F;
        } else if (lead == 0xF0) {
            length = 4;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4;
            high = 0x8F;
        }
        // A byte that cannot start a sequence, a stray continuation byte included, is replaced
        // alone.
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < bytes.size() && end < i + length) {
            unsigned char b = byte(end);
            bool fits = end == i + 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
            if (!fits) break;
            ++end;
        }
        if (end - i == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += replacement;  // one for the whole maximal subpart
        }
        // Only the bytes consumed are skipped, so a byte that broke a sequence is read again as a
        // possible lead.
        i = end;
    }
    return out;
}

}  // namespace platform::text
