// The process-scanning commands' names.
#pragma once

#include <optional>
#include <string_view>

namespace draskel_api {

enum class CommandName { activateNativeService, startScanning, stopScanning };

// The name table that the protocol's command-list coding is bound to (CommandCoding.h).
struct CommandNames {
    using Name = CommandName;
    static std::string_view text(CommandName name);
    // The member whose text equals `text` exactly, or none.
    static std::optional<CommandName> fromText(std::string_view text);
};

}  // namespace draskel_api
