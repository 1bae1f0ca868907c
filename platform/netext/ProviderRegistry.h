// Stands in for the Objective-C runtime's look-up of a provider class by the name that the extension's
// Info.plist gives: C++ has no reflection, so an extension registers each provider class it contains,
// by that name, before it calls NEProvider::startSystemExtensionMode().
//
// Safe from any thread at once. A macOS build needs none of this: the system instantiates the class.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/netext/NEFilterDataProvider.h"

namespace platform::netext {

// Makes one provider, as the system does with the class's initialiser.
using ProviderFactory = std::function<std::shared_ptr<NEFilterDataProvider>()>;

// False, with a log line, when the name is empty, the factory is empty or the name is taken already
// (class names are unique; the first registration stays).
bool registerProviderClass(std::string name, ProviderFactory factory);

// A new provider of the named class; null when no such class is registered or its factory made none.
std::shared_ptr<NEFilterDataProvider> makeProvider(std::string_view name);

}  // namespace platform::netext
