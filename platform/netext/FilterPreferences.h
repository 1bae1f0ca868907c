// The content filter's configuration as the system keeps it: what NEFilterManager loads and saves on macOS
// (enabled, a localized description and one provider configuration with its socket and packet flags).
//
// One file for the whole machine, "/Library/Preferences/vx.networkextension.filter.json" under the system
// root, so that the application that saves it and the extension's provider host that reads it agree across
// processes. Each save replaces the file atomically (see platform/defaults/DomainFile.h); a damaged file is
// logged, kept aside and read as "nothing saved". Calls are safe from any thread; two processes saving at
// once leave one whole configuration, the later one.
#pragma once

#include <optional>
#include <string>

namespace platform::netext {

struct NEFilterProviderConfiguration {
    bool filterSockets = false;
    bool filterPackets = false;

    bool operator==(const NEFilterProviderConfiguration&) const = default;
};

struct FilterPreferences {
    bool enabled = false;
    std::string localizedDescription;
    std::optional<NEFilterProviderConfiguration> providerConfiguration;

    bool operator==(const FilterPreferences&) const = default;

    // What the system hands flows to a socket filter for: enabled, with a configuration that filters sockets.
    bool filtersSockets() const { return enabled && providerConfiguration && providerConfiguration->filterSockets; }
};

// The file's path on this machine (under the system root).
std::string filterPreferencesPath();

// The saved configuration; nothing saved (or a damaged file, logged) gives the default: not enabled, no
// provider configuration.
FilterPreferences loadFilterPreferences();

// Replaces the saved configuration. On failure the file stays as it was and `why` (when given) says why.
bool saveFilterPreferences(const FilterPreferences& preferences, std::string* why = nullptr);

}  // namespace platform::netext
