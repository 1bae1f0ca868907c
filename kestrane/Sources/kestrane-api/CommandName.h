// The content-filter commands' names.
#pragma once

#include <optional>
#include <string_view>

namespace kestrane_api {

enum class CommandName { activateNativeService, setBlockedCategories, setWhitelistedDomains, startFiltering, stopFiltering, updateTo };

// The name table that the protocol's command-list coding is bound to (CommandCoding.h).
struct CommandNames {
    using Name = CommandName;
    static std::string_view text(CommandName name);
    // The member whose text equals `text` exactly, or none.
    static std::optional<CommandName> fromText(std::string_view text);
};

}  // namespace kestrane_api
