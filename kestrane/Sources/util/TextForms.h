// How texts and lists of texts appear inside log lines: each text in double quotation marks with quotation
// marks, backslashes and control characters escaped, a list in square brackets with ", " between its
// texts, as in ["news", "a \"b\""].
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrane::util {

std::string quoted(std::string_view text);
std::string bracketed(const std::vector<std::string>& texts);

}  // namespace kestrane::util
