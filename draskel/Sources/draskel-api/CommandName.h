// The process-scanning commands' names.
#pragma once

#include <optional>
#include <string_view>

namespace draskel_api {

enum class CommandName { activateNativeService, startScanning, stopScanning };

std::string_view text(CommandName name);

// The member whose text equals `text` exactly, or none. The pointer only selects this overload.
std::optional<CommandName> commandNameFromText(std::string_view text, CommandName* = nullptr);

}  // namespace draskel_api
