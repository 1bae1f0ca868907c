// Whether two UTF-8 texts are canonically equivalent (the same characters, however their accents are
// spelled: "é" precomposed or as "e" and a combining accent), as text comparison on macOS treats file names.
// Bytes that are not UTF-8 compare as themselves. Pure; safe on any thread.
#pragma once

#include <string_view>

namespace kestrane::util {

bool canonicallyEquivalent(std::string_view a, std::string_view b);

}  // namespace kestrane::util
