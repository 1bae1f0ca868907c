#include "kestrane/Sources/util/UnicodeCategories.h"

#include <algorithm>
#include <iterator>

#include "kestrane/Sources/util/UnicodeCategoryTables.h"

namespace kestrane::util {

namespace {

template <size_t N>
bool inRanges(const CodePointRange (&ranges)[N], char32_t cp) {
    // The first range that ends at or after cp is the only one that can hold it.
    auto it = std::lower_bound(std::begin(ranges), std::end(ranges), cp,
                               [](const CodePointRange& r, char32_t c) { return r.last < c; });
    return it != std::end(ranges) && it->first <= cp;
}

}  // namespace

bool isLetter(char32_t cp) {
    if (cp < 0x80) return (cp | 0x20) >= U'a' && (cp | 0x20) <= U'z';
    return inRanges(kLetterRanges, cp);
}

bool isCombiningMark(char32_t cp) {
    if (cp < 0x300) return false;  // no marks before the combining diacritics block
    return inRanges(kCombiningMarkRanges, cp);
}

}  // namespace kestrane::util
