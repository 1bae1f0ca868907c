// Turns bytes into UTF-8 text the way String(decoding:as: UTF8.self) does: valid sequences stay as they
// are and every maximal ill-formed subsequence becomes one U+FFFD. Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace selvane {

std::string decodeUtf8(std::string_view bytes);

}  // namespace selvane
