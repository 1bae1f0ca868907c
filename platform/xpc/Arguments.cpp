/*
 * Compares outgoing or decoded argument lists with the kinds a method expects. The first
 * difference is reported as a sentence that numbers arguments from 1.
 */
#include "platform/xpc/Arguments.h"
#include "platform/text/Utf8.h"

#include <cstring>

namespace platform::xpc {

// Any value that is not a text is an endpoint, because Value has just these two alternatives.
ArgumentKind kindOf(const Value& value) {
    return std::holds_alternative<std::string>(value) ? ArgumentKind::text : ArgumentKind::endpoint;
}

const char* nameOf(ArgumentKind kind) { return kind == ArgumentKind::text ? "text" : "endpoint"; }

// The count is checked first, so a list of the wrong length is reported by its count alone. Then
// each argument, in order, is checked for its kind and then for its UTF-8 or endpoint name; the
// first failure decides. Example: a text in second place where an endpoint is expected gives
// "argument 2 is text where endpoint is expected".
std::optional<std::string> mismatch(const std::vector<ArgumentKind>& expected, const Arguments& arguments) {
    if (arguments.size() != expected.size())
        return std::to_string(arguments.size()) + " arguments where " + std::to_string(expected.size()) +
               " are expected";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Value& value = arguments[i];
        if (kindOf(value) != expected[i])
            return "argument " + std::to_string(i + 1) + " is " + nameOf(kindOf(value)) + " where " +
                   nameOf(expected[i]) + " is expected";
        if (const auto* text = std::get_if<std::string>(&value); text && !text::isValidUtf8(*text))
            return "argument " + std::to_string(i + 1) + " is not UTF-8";
        if (const auto* endpoint = std::get_if<Endpoint>(&value);
            endpoint && !Endpoint::isWellFormedName(endpoint->name()))
            return "argument " + std::to_string(i + 1) + " is an endpoint that names no listener";
    }
    return std::nullopt;
}

std::optional<std::string> kindMismatch(const std::vector<ArgumentKind>& expected, const Arguments& arguments) {
    if (arguments.size() != expected.size())
        return std::to_string(arguments.size()) + " arguments where " + std::to_string(expected.size()) +
               " are expected";
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (kindOf(arguments[i]) != expected[i])
            return "argument " + std::to_string(i + 1) + " is " + nameOf(kindOf(arguments[i])) + " where " +
                   nameOf(expected[i]) + " is expected";
    return std::nullopt;
}


}  // namespace platform::xpc
