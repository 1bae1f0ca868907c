// The options of every initialise call, shared by both command protocols.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/Json.h"

namespace kestrane_api {

struct InitOptions {
    std::optional<std::string> ownerApplicationName;
    std::int64_t currentTimestamp = 0;

    // The name is written only when present, never as null.
    platform::json::Value encode() const;
    static InitOptions decode(const platform::json::Value& value);

    // Field names and values, for log lines:
    // InitOptions(ownerApplicationName: Optional("Acme"), currentTimestamp: 0)
    std::string description() const;

    bool operator==(const InitOptions&) const = default;
};

}  // namespace kestrane_api
