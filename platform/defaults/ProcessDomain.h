// The domain of the process's standard user defaults: the main bundle's identifier, or the executable's
// file name when there is no bundle identifier. Safe on any thread.
#pragma once

#include <string>

namespace platform::defaults {

std::string processDomain();

}  // namespace platform::defaults
