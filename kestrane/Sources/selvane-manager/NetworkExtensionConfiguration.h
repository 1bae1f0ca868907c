// Saves and enables the content filter's configuration in the system's filter preferences: one provider
// configuration that filters socket flows and not packets, described as "Content Filtering Extension".
//
// Threading: apply() returns at once; its completion runs once, on the filter manager's queue.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/netext/NEFilterManager.h"

namespace selvane_manager {

class NetworkExtensionConfiguration {
public:
    // No error when the enabled configuration has been saved; the failing step's error otherwise.
    using CompletionHandler = std::function<void(std::optional<platform::foundation::NSError>)>;

    NetworkExtensionConfiguration();
    // With another filter manager, for tests.
    explicit NetworkExtensionConfiguration(platform::netext::NEFilterManager& manager);
    virtual ~NetworkExtensionConfiguration() = default;

    virtual void apply(CompletionHandler completionHandler);

    const std::string localizedDescription = "Content Filtering Extension";
    const bool filterSockets = true;
    const bool filterPackets = false;

private:
    platform::netext::NEFilterManager& manager_;
};

}  // namespace selvane_manager
