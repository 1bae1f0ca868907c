// The domain of the process's standard user defaults: the main bundle's identifier, or the executable's
// name when there is no bundle. Until the bundle layer exists this is always the executable's file name;
// the bundle layer replaces this one function. Safe on any thread.
#pragma once

#include <string>

namespace platform::defaults {

std::string processDomain();

}  // namespace platform::defaults
