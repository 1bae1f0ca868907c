#include "draskel/Sources/draskel-api/CommandName.h"

#include "kestrane/Sources/kestrane-api/CommandCoding.h"

namespace draskel_api {

namespace {
constexpr kestrane_api::CommandNameTexts<CommandName, 3> kNames{{{
    {CommandName::activateNativeService, "activateNativeService"},
    {CommandName::startScanning, "startScanning"},
    {CommandName::stopScanning, "stopScanning"},
}}};
}  // namespace

std::string_view text(CommandName name) { return kNames.text(name); }

std::optional<CommandName> commandNameFromText(std::string_view t, CommandName*) { return kNames.fromText(t); }

}  // namespace draskel_api
