/*
 * Wraps the nlohmann JSON Value type with writing that escapes every "/", parsing that returns
 * nullopt and an error text instead of throwing, and readers that pull typed fields from an object
 * and throw DecodingError naming the key and what was found. requireKey and requireNonNull
 * underlie readText, readTextList, readFlag and readInteger, while readOptionalText treats a
 * missing key and a null alike as absent. asInteger and asTextList are the non-throwing
 * conversions the readers build on.
 */
#include "platform/json/Json.h"

#include <cmath>

namespace platform::json {

std::string write(const Value& value) {
    // Indent -1 gives compact text with no whitespace, ensure_ascii false keeps non-ASCII bytes as
    // they are, and the replace handler substitutes invalid UTF-8 instead of throwing. For
    // example, {"a":"x/y"} becomes {"a":"x\/y"}.
    std::string compact = value.dump(-1, ' ', false, Value::error_handler_t::replace);
    // In compact text a "/" can only stand inside a string, so every one of them is escaped.
    std::string out;
    out.reserve(compact.size() + 8);
    for (char c : compact) {
        // "\/" is a valid JSON escape for "/", so a reader gets the same string back.
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

std::optional<Value> parse(std::string_view text, std::string* errorDescription) {
    // nlohmann stops at a NUL byte as if the input ended there; in JSON text a NUL can never stand.
    if (text.find('\0') != std::string_view::npos) {
        // A second find gives the offset of the same first NUL that the check found.
        if (errorDescription) *errorDescription = "unexpected NUL byte at offset " + std::to_string(text.find('\0'));
        return std::nullopt;
    }
    try {
        // Catching the library's base exception covers its parse errors and any other error it
        // throws while reading.
        return Value::parse(text.begin(), text.end());
    } catch (const Value::exception& e) {
        if (errorDescription) *errorDescription = e.what();
        return std::nullopt;
    }
}

std::optional<Value> parseDocument(std::string_view text, std::string* errorDescription) {
    auto v = parse(text, errorDescription);
    // parse accepts a bare scalar such as 3 or "x"; parseDocument also requires an object or array
    // at the top. When parse failed, v is empty and errorDescription already holds parse's text.
    if (v && !v->is_object() && !v->is_array()) {
        if (errorDescription) *errorDescription = "JSON text did not start with array or object";
        return std::nullopt;
    }
    return v;
}

std::optional<std::int64_t> asInteger(const Value& value) {
    // is_number_integer is also true for unsigned values, so those are excluded here and
    // range-checked below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // Values from 2^63 up cannot fit an int64_t, so they count as no integer.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    // A float is taken only when whole and in range: 3.0 gives 3, while 3.5, 1e19, NaN and
    // infinities give nullopt.
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 itself is out of range; -2^63 is in.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// All or nothing: one non-string element rejects the whole array, and an empty array gives an
// empty list.
std::optional<std::vector<std::string>> asTextList(const Value& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const Value& e : value) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

namespace {

std::string keyText(std::string_view key) { return "\"" + std::string(key) + "\""; }

// The message names the expected kind, the quoted key and the found JSON type.
[[noreturn]] void typeMismatch(std::string_view key, std::string_view expected, const Value& found) {
    throw DecodingError("Expected to decode " + std::string(expected) + " for key " + keyText(key) + " but found " +
                        (found.is_null() ? std::string("null") : std::string(found.type_name())) + " instead.");
}

}  // namespace

// Returns its argument so a check can be used inline where the object is needed.
const Value& requireObject(const Value& value, std::string_view what) {
    if (!value.is_object())
        throw DecodingError("Expected to decode a keyed object for " + std::string(what) + " but found " +
                            std::string(value.type_name()) + " instead.");
    return value;
}

const Value& requireKey(const Value& object, std::string_view key) {
    // The library's find gives end() when object is not an object, so this reports a missing key
    // in that case too.
    auto it = object.find(key);
    if (it == object.end()) throw DecodingError("No value associated with key " + keyText(key) + ".");
    return *it;
}

namespace {

// A null is reported apart from a missing key (requireKey) and a wrong type (typeMismatch), so the
// three failures give three different messages.
const Value& requireNonNull(const Value& object, std::string_view key, std::string_view expected) {
    const Value& v = requireKey(object, key);
    if (v.is_null())
        throw DecodingError("Expected " + std::string(expected) + " value for key " + keyText(key) + " but found null instead.");
    return v;
}

}  // namespace

std::string readText(const Value& object, std::string_view key) {
    const Value& v = requireNonNull(object, key, "a string");
    if (!v.is_string()) typeMismatch(key, "a string", v);
    return v.get<std::string>();
}

std::vector<std::string> readTextList(const Value& object, std::string_view key) {
    const Value& v = requireNonNull(object, key, "an array of strings");
    // Reuses asTextList, so one non-string element fails the whole key.
    auto list = asTextList(v);
    if (!list) typeMismatch(key, "an array of strings", v);
    return *list;
}

bool readFlag(const Value& object, std::string_view key) {
    const Value& v = requireNonNull(object, key, "a flag");
    if (!v.is_boolean()) typeMismatch(key, "a flag (true or false)", v);
    return v.get<bool>();
}

std::int64_t readInteger(const Value& object, std::string_view key) {
    const Value& v = requireNonNull(object, key, "an integer");
    auto i = asInteger(v);
    // Out-of-range and fractional numbers give the same type-mismatch message as non-numbers.
    if (!i) typeMismatch(key, "a whole number within the 64-bit range", v);
    return *i;
}

// Unlike the other readers, a missing key and a null both give nullopt, but a present value of
// another type still throws.
std::optional<std::string> readOptionalText(const Value& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) typeMismatch(key, "a string", *it);
    return it->get<std::string>();
}

}  // namespace platform::json
