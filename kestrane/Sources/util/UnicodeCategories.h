// The two Unicode general categories that a host name's letters need: letters (L*, any script, any case)
// and combining marks (M*), which join the code point before them into one user-perceived character.
//
// Takes the place of Swift's Character.isLetter without ICU: the ranges come from a table generated once
// (UnicodeCategoryTables.h). Pure functions, safe on any thread.
#pragma once

namespace kestrane::util {

bool isLetter(char32_t codePoint);
bool isCombiningMark(char32_t codePoint);

}  // namespace kestrane::util
