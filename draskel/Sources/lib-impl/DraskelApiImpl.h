// The XPC back end of libdraskel: the shared design (kestrane/Sources/lib-impl/XpcBackEnd.h) bound to the
// daemon `Halvek`, its connect-back client and the process-scanning commands.
#pragma once

#include <string>
#include <string_view>

#include "draskel/Sources/daemon-manager/DaemonClient.h"
#include "draskel/Sources/draskel-api/DraskelStub.h"
#include "kestrane/Sources/kestrane-api/BackEndRoot.h"
#include "kestrane/Sources/lib-impl/XpcBackEnd.h"

namespace draskel::lib_impl {

// Policy type for XpcApiBase and ServiceClientImpl: its aliases and static members are the
// daemon-specific parts those templates are given.
struct HalvekBackEnd {
    using Tag = daemon_manager::DaemonTag;
    using Client = daemon_manager::DaemonClient;
    using RemoteError = daemon_manager::DaemonRemoteError;
    using CommandListCoding = draskel_api::CommandListCoding;
    using ActivateNativeServicePayload = draskel_api::ActivateNativeServicePayload;

    static constexpr std::string_view machServiceKey = "PMDaemonMachServiceName";
    // Matches the start of the texts DraskelApiImpl.cpp passes to send, e.g. "Daemon executed
    // StartScanningPayload"; keep the two in step.
    static constexpr std::string_view executedPrefix = "Daemon executed ";
    static constexpr std::string_view remoteErrorLine = "Error on the daemon side: ";
    static constexpr std::string_view helloLine = "Confirmed daemon is present!";
    static constexpr std::string_view triggerEventLine = "Triggering system daemon event as commanded by the daemon: ";

    // Both are defined in DraskelApiImpl.cpp: the encoded state with both flags false, and the
    // text for a remote error.
    static std::string allFalseState();
    static std::string describe(const RemoteError& error);
};

using DaemonClientImpl = kestrane::lib_impl::ServiceClientImpl<HalvekBackEnd>;

// Final class joining the public protocol's virtual calls with the shared XPC machinery
// parameterised by HalvekBackEnd.
class DraskelApiImpl final : public draskel_api::DraskelApiProtocol, public kestrane::lib_impl::XpcApiBase<HalvekBackEnd> {
public:
    // Each override only forwards to an XpcApiBase member: initialize to store,
    // activateNativeService to activate, the two scanning calls to send.
    void initialize(const draskel_api::InitOptions& options, draskel_api::EventCallback callback) override;
    void activateNativeService() override;
    void startScanning() override;
    void stopScanning() override;
};

using DraskelImpl = kestrane_api::BackEndRoot<draskel_api::DraskelProtocol, draskel_api::DraskelStub, DraskelApiImpl>;

}  // namespace draskel::lib_impl
