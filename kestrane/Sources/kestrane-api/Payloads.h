// The payload records of the content-filter commands, one per command.
#pragma once

#include <string>
#include <vector>

#include "kestrane/Sources/kestrane-api/CommandCoding.h"
#include "kestrane/Sources/kestrane-api/CommandName.h"
#include "platform/json/Json.h"

namespace kestrane_api {

using ActivateNativeServicePayload = EmptyPayload<CommandName::activateNativeService>;
using StartFilteringPayload = EmptyPayload<CommandName::startFiltering>;
using StopFilteringPayload = EmptyPayload<CommandName::stopFiltering>;

// The setBlockedCategories record. Each record carries its CommandName as the static `name`, the
// same tag the data-free records take as their EmptyPayload argument.
struct SetBlockedCategoriesPayload {
    static constexpr CommandName name = CommandName::setBlockedCategories;
    // The categories in the order the command list gives them; KestraneCommandDispatcher passes
    // them unchanged to setBlockedCategories.
    std::vector<std::string> categories;

    static SetBlockedCategoriesPayload decode(const platform::json::Value& payload);
    platform::json::Value encode() const;
    bool operator==(const SetBlockedCategoriesPayload&) const = default;
};

// The setWhitelistedDomains record, keyed "domains" in JSON.
struct SetWhitelistedDomainsPayload {
    static constexpr CommandName name = CommandName::setWhitelistedDomains;
    // Passed unchanged by the dispatcher to setWhitelistedDomains.
    std::vector<std::string> domains;

    static SetWhitelistedDomainsPayload decode(const platform::json::Value& payload);
    platform::json::Value encode() const;
    bool operator==(const SetWhitelistedDomainsPayload&) const = default;
};

// The updateTo record: one text, the path that the dispatcher hands to updateTo.
struct UpdateToPayload {
    static constexpr CommandName name = CommandName::updateTo;
    std::string updateFilePath;

    static UpdateToPayload decode(const platform::json::Value& payload);
    platform::json::Value encode() const;
    // Defaulted comparison: two records are equal exactly when their paths are equal.
    bool operator==(const UpdateToPayload&) const = default;
};

}  // namespace kestrane_api
