#include "draskel/Sources/draskel-api/CommandName.h"

#include <array>
#include <utility>

namespace draskel_api {

namespace {
constexpr std::array<std::pair<CommandName, std::string_view>, 3> kNames{{
    {CommandName::activateNativeService, "activateNativeService"},
    {CommandName::startScanning, "startScanning"},
    {CommandName::stopScanning, "stopScanning"},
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

}  // namespace draskel_api
