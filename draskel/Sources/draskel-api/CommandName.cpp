/*
 * Maps each of the three process-scanning commands to its wire text and back through one constant
 * table. Each text equals its enumerator's name, and an unknown text decodes to no value.
 */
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

std::string_view CommandNames::text(CommandName name) { return kNames.text(name); }

std::optional<CommandName> CommandNames::fromText(std::string_view t) { return kNames.fromText(t); }

}  // namespace draskel_api
