// UTF-8 checks shared by every layer that takes text from outside (a peer, a file, a child process).
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The bytes as UTF-8 text the way Foundation decodes them with String(decoding:as: UTF8.self): valid
// sequences stay as they are and every maximal ill-formed subsequence becomes one U+FFFD.
std::string decodeUtf8Replacing(std::string_view bytes);

}  // namespace platform::text
