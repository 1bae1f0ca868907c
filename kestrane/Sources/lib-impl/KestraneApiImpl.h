// The XPC back end of libkestrane: the shared design (XpcBackEnd.h) bound to the extension `Selvane`, its
// connect-back client and the content-filter commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrane/Sources/kestrane-api/BackEndRoot.h"
#include "kestrane/Sources/kestrane-api/KestraneStub.h"
#include "kestrane/Sources/lib-impl/XpcBackEnd.h"
#include "kestrane/Sources/selvane-manager/SelvaneClient.h"

namespace kestrane::lib_impl {

// Traits bound into XpcBackEnd.h's templates: ServiceClientImpl, ProcessConnection and XpcApiBase
// read these types, keys and log lines, so the shared connect-back logic runs with the Selvane
// client and the content-filter command list.
struct SelvaneBackEnd {
    using Tag = selvane_manager::SelvaneTag;
    using Client = selvane_manager::SelvaneClient;
    using RemoteError = selvane_manager::SelvaneRemoteError;
    using CommandListCoding = kestrane_api::CommandListCoding;
    using ActivateNativeServicePayload = kestrane_api::ActivateNativeServicePayload;

    // ProcessConnection reads the mach service name from the host's Info.plist under this key;
    // when there is no text there, no client is made and the next activation reads it again.
    static constexpr std::string_view machServiceKey = "PMIExtensionMachServiceName";
    // Reply log lines append the executed step, "initialize" or "ActivateNativeServicePayload", to
    // this prefix.
    static constexpr std::string_view executedPrefix = "Extension executed ";
    static constexpr std::string_view remoteErrorLine = "Error on the extension side: ";
    static constexpr std::string_view helloLine = "Confirmed extension is present!";
    static constexpr std::string_view triggerEventLine = "Triggering Selvane event as commanded by the extension: ";

    // Sent to the host as the state event whenever no service proxy is stored, or a connection
    // attempt or a connection fails.
    static std::string allFalseState();
    static std::string describe(const RemoteError& error);
};

using SelvaneClientImpl = ServiceClientImpl<SelvaneBackEnd>;

class KestraneApiImpl final : public kestrane_api::KestraneApiProtocol, public XpcApiBase<SelvaneBackEnd> {
public:
    void initialize(const kestrane_api::InitOptions& options, kestrane_api::EventCallback callback) override;
    void activateNativeService() override;
    void setBlockedCategories(const std::vector<std::string>& categories) override;
    void startFiltering() override;
    void stopFiltering() override;
    void updateTo(const std::string& updateFilePath) override;
    void setWhitelistedDomains(const std::vector<std::string>& domains) override;
};

using KestraneImpl = kestrane_api::BackEndRoot<kestrane_api::KestraneProtocol, kestrane_api::KestraneStub, KestraneApiImpl>;

}  // namespace kestrane::lib_impl
