/*
 * Maps each CommandName member to its protocol text and back through one constant table, so both
 * directions read the same six pairs.
 */
#include "kestrane/Sources/kestrane-api/CommandName.h"

#include "kestrane/Sources/kestrane-api/CommandCoding.h"

namespace kestrane_api {

namespace {
// Each row's text is the member's own identifier; a new enum member needs a row here and the count
// raised to match the rows.
constexpr kestrane_api::CommandNameTexts<CommandName, 6> kNames{{{
    {CommandName::activateNativeService, "activateNativeService"},
    {CommandName::setBlockedCategories, "setBlockedCategories"},
    {CommandName::setWhitelistedDomains, "setWhitelistedDomains"},
    {CommandName::startFiltering, "startFiltering"},
    {CommandName::stopFiltering, "stopFiltering"},
    {CommandName::updateTo, "updateTo"},
}}};
}  // namespace

std::string_view CommandNames::text(CommandName name) { return kNames.text(name); }

// A text that matches no row, including a different letter case, gives none rather than a default
// member.
std::optional<CommandName> CommandNames::fromText(std::string_view t) { return kNames.fromText(t); }

}  // namespace kestrane_api
