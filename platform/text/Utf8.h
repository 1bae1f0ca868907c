// UTF-8 checks shared by every layer that takes text from outside (a peer, a file, a child process).
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// The length of the well-formed UTF-8 sequence that opens the bytes (1 for an ASCII byte), or 0 when they
// open with none (empty, a stray or truncated byte, an overlong form, a surrogate, a value past U+10FFFF).
std::size_t wellFormedSequenceLength(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The bytes as UTF-8 text the way Foundation decodes them with String(decoding:as: UTF8.self): valid
// sequences stay as they are and every maximal ill-formed subsequence becomes one U+FFFD.
std::string decodeUtf8Replacing(std::string_view bytes);

}  // namespace platform::text
