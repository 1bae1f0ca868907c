#include "kestrane/Sources/kestrane-api/CommandName.h"

#include <array>
#include <utility>

namespace kestrane_api {

namespace {
constexpr std::array<std::pair<CommandName, std::string_view>, 6> kNames{{
    {CommandName::activateNativeService, "activateNativeService"},
    {CommandName::setBlockedCategories, "setBlockedCategories"},
    {CommandName::setWhitelistedDomains, "setWhitelistedDomains"},
    {CommandName::startFiltering, "startFiltering"},
    {CommandName::stopFiltering, "stopFiltering"},
    {CommandName::updateTo, "updateTo"},
}};
}  // namespace

std::string_view text(CommandName name) {
    for (const auto& [n, t] : kNames)
        if (n == name) return t;
    return {};
}

std::optional<CommandName> commandNameFromText(std::string_view t, CommandName*) {
    for (const auto& [n, nt] : kNames)
        if (nt == t) return n;
    return std::nullopt;
}

}  // namespace kestrane_api
