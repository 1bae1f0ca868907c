/*
 * Loads the filter manager's preferences, replaces its provider configuration with a fresh one
 * built from this object's fields, enables it and saves, reporting once through the completion.
 * The one-argument constructor takes the manager to use; the default one uses the shared manager.
 */
#include "kestrane/Sources/selvane-manager/NetworkExtensionConfiguration.h"

namespace selvane_manager {

using platform::netext::NEFilterManager;
using platform::foundation::NSError;

NetworkExtensionConfiguration::NetworkExtensionConfiguration()
    : NetworkExtensionConfiguration(NEFilterManager::shared()) {}

NetworkExtensionConfiguration::NetworkExtensionConfiguration(NEFilterManager& manager) : manager_(manager) {}

void NetworkExtensionConfiguration::apply(CompletionHandler completionHandler) {
    // The completions hold no reference to this object: it need not outlive them.
    manager_.loadFromPreferences([&manager = manager_, description = localizedDescription, sockets = filterSockets,
                                  packets = filterPackets, completionHandler](std::optional<NSError> loadError) {
        // A load failure ends the call here: nothing is changed or saved, and the completion gets
        // the load error.
        if (loadError) {
            completionHandler(loadError);
            return;
        }
        // A new configuration, so that nothing of an earlier one survives.
        platform::netext::NEFilterProviderConfiguration configuration;
        configuration.filterSockets = sockets;
        configuration.filterPackets = packets;
        // The configuration, description and enabled flag are set on the loaded manager; only the
        // save below writes them back to preferences.
        manager.setProviderConfiguration(configuration);
        manager.setLocalizedDescription(description);
        manager.setEnabled(true);
        // The completion gets the save's error, or std::nullopt when the save succeeded.
        manager.saveToPreferences([completionHandler](std::optional<NSError> saveError) {
            completionHandler(saveError);
        });
    });
}

}  // namespace selvane_manager
