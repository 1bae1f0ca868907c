// How texts and lists of texts are written inside log lines: a text in double quotation marks with
// quotation marks, backslashes and control characters escaped by a backslash; a list in square brackets
// with ", " between its texts: ["news", "say \"hi\"", "a\nb"]. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrane::util {

// The text quoted; \0, \t, \n and \r keep their short forms, other control characters become \u{hex}.
std::string quoted(std::string_view text);
// The list in bracketed form; an empty list is "[]".
std::string bracketed(const std::vector<std::string>& texts);

}  // namespace kestrane::util
