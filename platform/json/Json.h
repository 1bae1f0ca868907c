// Stands in for Foundation's JSONEncoder/JSONDecoder (default settings) and JSONSerialization.
//
// write() gives the encoder's text: compact, every "/" inside a string written as "\/", quotation mark,
// backslash and control characters escaped, everything else as UTF-8. The readers are strict in the way
// the keyed decoder is: a text is a string, a flag is true or false, an integer is a number with a whole
// value in the 64-bit signed range, a required key is present and not null. All functions are pure and
// safe on any thread. nlohmann-json underneath; a macOS build would use the Foundation coders.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/Outcome.h"

namespace platform::json {

using Value = nlohmann::json;

// ---- writing

// Compact text of the value. Bytes that are not UTF-8 inside strings come out as U+FFFD, so writing
// never fails.
std::string write(const Value& value);

// ---- parsing

// Parses one JSON value of any kind; on failure returns nullopt and the parser's description.
std::optional<Value> parse(std::string_view text, std::string* errorDescription = nullptr);

// Parses as JSONSerialization does without fragments: the top level must be an object or an array.
std::optional<Value> parseDocument(std::string_view text, std::string* errorDescription = nullptr);

// ---- strict reading

// Thrown by the readers below and caught by decode(); never leaves this layer's callers' decode calls.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Type tests without throwing.
std::optional<std::int64_t> asInteger(const Value& value);
std::optional<std::vector<std::string>> asTextList(const Value& value);

// Required reads from an object; each throws DecodingError naming the key and what was wrong.
const Value& requireObject(const Value& value, std::string_view what);
const Value& requireKey(const Value& object, std::string_view key);  // present, any value, null included
std::string readText(const Value& object, std::string_view key);
std::vector<std::string> readTextList(const Value& object, std::string_view key);
bool readFlag(const Value& object, std::string_view key);
std::int64_t readInteger(const Value& object, std::string_view key);
// A missing key or null gives nullopt; any other non-string value throws.
std::optional<std::string> readOptionalText(const Value& object, std::string_view key);

// Parses the text and hands the root to `read`, which builds the record with the readers above.
// Any parse error or DecodingError becomes a failed Outcome.
template <class Reader>
auto decode(std::string_view text, Reader&& read) -> foundation::Outcome<decltype(read(std::declval<const Value&>()))> {
    using T = decltype(read(std::declval<const Value&>()));
    std::string parseError;
    auto root = parse(text, &parseError);
    if (!root) return foundation::Outcome<T>::failure("The given data was not valid JSON: " + parseError);
    try {
        return foundation::Outcome<T>(read(*root));
    } catch (const DecodingError& e) {
        return foundation::Outcome<T>::failure(e.what());
    }
}

// Reads a record type T that offers `static T decode(const Value&)` (or a type convertible to T).
template <class T>
foundation::Outcome<T> decodeAs(std::string_view text) {
    return decode(text, [](const Value& root) { return T(T::decode(root)); });
}

}  // namespace platform::json
