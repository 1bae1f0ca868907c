// The typed operations behind the process-scanning commands. Implemented by the daemon's command handler
// and by the host library's back ends; none returns a value or reports a failure to its caller.
#pragma once

#include "draskel/Sources/draskel-api/Command.h"
#include "draskel/Sources/draskel-api/Events.h"
#include "kestrane/Sources/kestrane-api/CommandStub.h"

namespace draskel_api {

using kestrane_api::EventCallback;

class DraskelApiProtocol {
public:
    virtual ~DraskelApiProtocol() = default;
    virtual void initialize(const InitOptions& options, EventCallback callback) = 0;
    virtual void activateNativeService() = 0;
    virtual void startScanning() = 0;
    virtual void stopScanning() = 0;
};

// The operation that runs each command: the dispatcher that the process-scanning stub is bound to.
struct DraskelCommandDispatcher {
    static void perform(DraskelApiProtocol& api, const ActivateNativeServicePayload&) { api.activateNativeService(); }
    static void perform(DraskelApiProtocol& api, const StartScanningPayload&) { api.startScanning(); }
    static void perform(DraskelApiProtocol& api, const StopScanningPayload&) { api.stopScanning(); }
};

}  // namespace draskel_api
