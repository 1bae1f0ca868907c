// The mock back end of libdraskel: the shared mock design (kestrane/Sources/lib-mock/MockBackEnd.h) bound
// to the process-scanning state and commands. The library's initialise never makes one; it is here so that
// the design stays whole. A tick while scanning sends a made-up process.
#pragma once

#include <string>

#include "draskel/Sources/draskel-api/DraskelStub.h"
#include "draskel/Sources/draskel-api/Events.h"
#include "kestrane/Sources/kestrane-api/BackEndRoot.h"
#include "kestrane/Sources/lib-mock/MockBackEnd.h"

namespace draskel::lib_mock {

struct DraskelMock {
    using State = draskel_api::EventOnStateChange;
    static State initialState() { return State(false, false); }
    static bool isOn(const State& state) { return state.payload.isScanning; }
    static std::string blockedEvent(const State& state);
};

class DraskelApiImpl final : public draskel_api::DraskelApiProtocol, public kestrane::lib_mock::MockApiBase<DraskelMock> {
public:
    void initialize(const draskel_api::InitOptions& options, draskel_api::EventCallback callback) override;
    void activateNativeService() override;
    void startScanning() override;
    void stopScanning() override;
    // No command reaches it: the process-scanning protocol has no update.
    void updateTo(const std::string& updateFilePath);
};

using DraskelImpl = kestrane_api::BackEndRoot<draskel_api::DraskelProtocol, draskel_api::DraskelStub, DraskelApiImpl>;

}  // namespace draskel::lib_mock
