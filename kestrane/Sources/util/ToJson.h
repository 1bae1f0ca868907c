// toJson: the one way every event, stored state and stored list becomes JSON text (compact, "\/" for "/",
// keys in no fixed order). A new encoding per call, so it is safe on any thread.
#pragma once

#include <concepts>
#include <string>
#include <vector>

#include "platform/json/Json.h"

namespace kestrane::util {

template <class T>
concept JsonRecord = requires(const T& value) {
    { value.encode() } -> std::convertible_to<platform::json::Value>;
};

template <JsonRecord T>
std::string toJson(const T& value) {
    return platform::json::write(value.encode());
}

inline std::string toJson(const std::vector<std::string>& texts) {
    return platform::json::write(platform::json::Value(texts));
}

}  // namespace kestrane::util
