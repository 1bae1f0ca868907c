// Stands in for NetworkExtension's NEProvider.startSystemExtensionMode(): a system extension calls it once,
// early in its start-up, and from then on the system creates the extension's filter data provider and
// drives it.
//
// Here the provider host does the system's part. It reads the provider class name from the extension
// bundle's Info.plist at the key path
//     NetworkExtension > NEProviderClasses > com.apple.networkextension.filter-data
// (a text, e.g. "FilterDataProvider"), makes the provider through the registry (ProviderRegistry.h), calls
// startFilter and hands it the flows of the flow source (ProviderHost.h) at the installation's
// flowSourceSocket. A missing or unknown class name is logged and nothing is created.
//
// startSystemExtensionMode() is safe from any thread and returns at once: the host runs on threads of its
// own for the rest of the process. Calls after the first are logged and change nothing. A macOS build would
// call NEProvider.startSystemExtensionMode() and put the class name into the same Info.plist key.
#pragma once

#include <optional>
#include <string>

#include "platform/bundle/Bundle.h"

namespace platform::netext {

class NEProvider {
public:
    NEProvider() = delete;
    static void startSystemExtensionMode();
};

inline constexpr const char* kNetworkExtensionKey = "NetworkExtension";
inline constexpr const char* kProviderClassesKey = "NEProviderClasses";
inline constexpr const char* kFilterDataProviderType = "com.apple.networkextension.filter-data";

// The filter data provider class that the bundle's Info.plist names; none when it names none.
std::optional<std::string> filterDataProviderClassName(const bundle::Bundle& bundle);

}  // namespace platform::netext
