// A process-scanning command: one of three alternatives, each carrying its payload record (all without
// fields), and the list coding, shared in design with the content-filter commands.
#pragma once

#include "draskel/Sources/draskel-api/CommandName.h"
#include "kestrane/Sources/kestrane-api/CommandCoding.h"

namespace draskel_api {

using ActivateNativeServicePayload = kestrane_api::EmptyPayload<CommandName::activateNativeService>;
using StartScanningPayload = kestrane_api::EmptyPayload<CommandName::startScanning>;
using StopScanningPayload = kestrane_api::EmptyPayload<CommandName::stopScanning>;

using CommandListCoding =
    kestrane_api::CommandCoding<CommandNames, ActivateNativeServicePayload, StartScanningPayload, StopScanningPayload>;
using Command = CommandListCoding::Command;

// The command that carries `payload`; only the three payload records compile.
template <class Payload>
Command commandFrom(Payload payload) {
    return Command(std::move(payload));
}

}  // namespace draskel_api
