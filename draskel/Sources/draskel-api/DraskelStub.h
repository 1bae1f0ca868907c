// DraskelProtocol, the process-scanning text entry points, and DraskelStub over one DraskelApiProtocol
// object: the content-filter stub's design, except that a list that reads is logged before it runs.
#pragma once

#include "draskel/Sources/draskel-api/DraskelApiProtocol.h"
#include "kestrane/Sources/kestrane-api/CommandStub.h"
#include "platform/log/Log.h"

namespace draskel_api {

using DraskelProtocol = kestrane_api::CommandTextProtocol<DraskelApiProtocol>;

struct DraskelListReadHook {
    static void listRead(const std::string& text) { platform::log::nslog("Executing commands..." + text); }
};

using DraskelStub =
    kestrane_api::CommandStub<DraskelApiProtocol, CommandListCoding, DraskelCommandDispatcher, DraskelListReadHook>;

}  // namespace draskel_api
