// Stands in for NetworkExtension's NEFilterDataProvider: the base class of a content filter that the
// system creates, starts, hands every new flow and the first outbound bytes of the flows it asks to see,
// and stops. A filter derives from it and overrides the callbacks; apply() is the system's side.
//
// Threading: the provider host (ProviderHost.h) calls startFilter, stopFilter, handleNewFlow and
// handleOutboundData on its one provider thread, one call at a time, as the system calls a provider on
// its provider queue; a flow callback may block that thread (the host tolerates up to 10 s per flow).
// Completions may be called from any thread. apply() may be called from any thread; its completion runs on
// the global utility queue, never inside apply(). A macOS build would derive from NEFilterDataProvider and
// call its apply(_:completionHandler:).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/netext/NEFilterDataVerdict.h"
#include "platform/netext/NEFilterFlow.h"
#include "platform/netext/NEFilterNewFlowVerdict.h"
#include "platform/netext/NEFilterSettings.h"
#include "platform/foundation/NSError.h"

namespace platform::netext {

// Why the system stops a provider.
enum class NEProviderStopReason : std::int64_t {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    providerDisabled = 5,
    configurationDisabled = 9,
    configurationRemoved = 10,
};

class NEFilterDataProvider {
public:
    // Runs once, with the error that kept the operation from succeeding or with nothing.
    using ErrorCompletion = std::function<void(std::optional<foundation::NSError>)>;
    // Runs once, when the provider has finished stopping.
    using StopCompletion = std::function<void()>;

    NEFilterDataProvider();
    virtual ~NEFilterDataProvider();
    NEFilterDataProvider(const NEFilterDataProvider&) = delete;
    NEFilterDataProvider& operator=(const NEFilterDataProvider&) = delete;

    // The filter receives flows once the completion has run without an error. Default: completes at once.
    virtual void startFilter(ErrorCompletion completionHandler);
    // No flow arrives after the call. Default: completes at once.
    virtual void stopFilter(NEProviderStopReason reason, StopCompletion completionHandler);
    // Default: the flow is not looked at again (allowed).
    virtual NEFilterNewFlowVerdict handleNewFlow(const NEFilterFlow& flow);
    // The first outbound bytes of a flow whose new-flow verdict asked for them; the offset is that of the
    // bytes within the flow's outbound data. Default: allow.
    virtual NEFilterDataVerdict handleOutboundData(const NEFilterFlow& flow, std::size_t readBytesStartOffset,
                                                   std::span<const std::uint8_t> readBytes);

    // Hands the settings (none: remove them) to the system, which keeps the last ones it accepted.
    void apply(std::optional<NEFilterSettings> settings, ErrorCompletion completionHandler);

    // The settings that the system holds for this provider: those of the last accepted apply.
    std::optional<NEFilterSettings> appliedSettings() const;
    // Makes the system refuse every later apply with this error (none: accept again), as a system refuses
    // settings that it cannot take; a refused apply leaves the held settings as they were.
    void refuseApplies(std::optional<foundation::NSError> error);

private:
    struct SystemSide;
    // Shared with completions still queued, so that they outlive a provider that went away.
    std::shared_ptr<SystemSide> system_;
};

}  // namespace platform::netext
