/*
 * Binds the protocol calls and updateTo to the shared mock's members. startScanning and
 * stopScanning set the isScanning flag in the mock state through command, and blockedEvent builds
 * a fixed blocked-content event.
 */
#include "draskel/Sources/lib-mock/DraskelApiImpl.h"

#include "draskel/Sources/util/ToJson.h"

namespace draskel::lib_mock {

// The state is ignored: every blocked event names the same made-up process and reason.
std::string DraskelMock::blockedEvent(const State&) {
    return draskel::util::toJson(draskel_api::EventOnBlockedContent("Some Process", "For Some Reason"));
}

void DraskelApiImpl::initialize(const draskel_api::InitOptions&, draskel_api::EventCallback callback) {
    initializeMock(std::move(callback));
}

void DraskelApiImpl::activateNativeService() { activateMock(); }

void DraskelApiImpl::startScanning() {
    command("Mock startScanning!", [](State& s) { s.payload.isScanning = true; }, true);
}

void DraskelApiImpl::stopScanning() {
    command("Mock stopScanning!", [](State& s) { s.payload.isScanning = false; }, true);
}

// Passes no state change, so only the log text goes through command; the path is not read.
void DraskelApiImpl::updateTo(const std::string&) { command("Mock updateTo!", nullptr, true); }

}  // namespace draskel::lib_mock
