// KestraneProtocol, the content-filter text entry points, and KestraneStub, which implements them over one
// KestraneApiProtocol object that it holds for its whole life.
#pragma once

#include "kestrane/Sources/kestrane-api/Command.h"
#include "kestrane/Sources/kestrane-api/CommandStub.h"
#include "kestrane/Sources/kestrane-api/KestraneApiProtocol.h"

namespace kestrane_api {

using KestraneProtocol = CommandTextProtocol<KestraneApiProtocol>;

struct KestraneListReadHook {
    // On success the content-filter stub itself logs nothing; the operations log.
    static void listRead(const std::string&) {}
};

using KestraneStub =
    CommandStub<KestraneApiProtocol, CommandListCoding, KestraneCommandDispatcher, KestraneListReadHook>;

}  // namespace kestrane_api
