// The content-filter commands' names.
#pragma once

#include <optional>
#include <string_view>

namespace kestrane_api {

enum class CommandName { activateNativeService, setBlockedCategories, setWhitelistedDomains, startFiltering, stopFiltering, updateTo };

std::string_view text(CommandName name);

// The member whose text equals `text` exactly, or none. The pointer only selects this overload.
std::optional<CommandName> commandNameFromText(std::string_view text, CommandName* = nullptr);

}  // namespace kestrane_api
