// A content-filter command: one of six alternatives, each carrying its payload record, and the list coding.
#pragma once

#include <variant>

#include "kestrane/Sources/kestrane-api/CommandCoding.h"
#include "kestrane/Sources/kestrane-api/CommandName.h"
#include "kestrane/Sources/kestrane-api/Payloads.h"

namespace kestrane_api {

using CommandListCoding =
    CommandCoding<CommandNames, ActivateNativeServicePayload, SetBlockedCategoriesPayload, SetWhitelistedDomainsPayload,
                  StartFilteringPayload, StopFilteringPayload, UpdateToPayload>;
using Command = CommandListCoding::Command;

// The command that carries `payload`. Only the six payload records are accepted, checked when compiled.
template <class Payload>
Command commandFrom(Payload payload) {
    return Command(std::move(payload));
}

}  // namespace kestrane_api
