/*
 * Defines the two daemon-specific hooks of HalvekBackEnd and the four public calls of the XPC back
 * end, each forwarding to an XpcApiBase member.
 */
#include "draskel/Sources/lib-impl/DraskelApiImpl.h"

#include "draskel/Sources/util/ToJson.h"

namespace draskel::lib_impl {

using namespace draskel_api;

// Builds an EventOnStateChange with both constructor arguments false and encodes it with toJson.
std::string HalvekBackEnd::allFalseState() { return draskel::util::toJson(EventOnStateChange(false, false)); }

// A ConnectionFailureError becomes the fixed text DaemonCrashed; every other remote error is read
// as the NSError alternative and described by selvane_manager.
std::string HalvekBackEnd::describe(const RemoteError& error) {
    if (std::holds_alternative<daemon_manager::ConnectionFailureError>(error)) return "DaemonCrashed";
    return selvane_manager::describe(std::get<platform::foundation::NSError>(error));
}

void DraskelApiImpl::initialize(const InitOptions& options, EventCallback callback) { store(options, std::move(callback)); }

void DraskelApiImpl::activateNativeService() { activate(); }

// Each text given to send is executedPrefix followed by the payload's name.
void DraskelApiImpl::startScanning() { send(commandFrom(StartScanningPayload{}), "Daemon executed StartScanningPayload"); }

void DraskelApiImpl::stopScanning() { send(commandFrom(StopScanningPayload{}), "Daemon executed StopScanningPayload"); }

}  // namespace draskel::lib_impl
