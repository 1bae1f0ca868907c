// Judges a kept vendor URL-status answer straight from its bytes, reading only what the judgement needs: the
// top-level "status_code", "status_message" and "categories". Every other member is checked and skipped
// without building anything, and a text is copied only when it holds escapes.
//
// It is exactly as strict as the JSON parser that admitted the answer (platform::json::parseDocument): the
// same bytes are a good answer, with the same judgement (the fuzz target fuzz_urlStatusAnswer holds the two
// readers to that). So a UTF-8 byte order mark may open the text; strings must be well-formed UTF-8 without
// raw control characters, with valid escapes and paired surrogates; a number whose value does not fit a
// double makes the text invalid; whitespace is space, tab, line feed and carriage return only; nesting has
// no depth limit; and of repeated keys the last one counts.
//
// Pure; safe on any thread at once.
#pragma once

#include <optional>
#include <string_view>

#include "kestrane/Sources/selvane/BlockedCategories.h"
#include "kestrane/Sources/selvane/QuillonApi.h"

namespace selvane {

// The judgement of the answer against the blocked categories, as QuillonApi::urlShouldBeBlockedJSON gives it
// for the parsed answer; none when the bytes are not a good answer (not JSON, not a non-empty object, or a
// "status_code" that is not the integer 0 or 1).
std::optional<QuillonApi::Judgement> judgeAnswerBytes(std::string_view bytes, const BlockedCategories& blocked);

}  // namespace selvane
