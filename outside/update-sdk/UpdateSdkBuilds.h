// Test support: where this build put the update library and its deliberately broken variants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace outside::update_sdk {

// The working library, "libqlupdatesdk.dylib".
std::string updateSdkLibrary();
// Lacks QLUpdSdkStop, the last entry point the daemon resolves.
std::string updateSdkMissingEntryLibrary();
// Its QLUpdSdkSetOption fails for option 6 (the local cache folder).
std::string updateSdkOption6FailsLibrary();
// Its QLUpdSdkPerformUpdate fetches nothing and reports a 20 MiB download arriving at 1, 3, 5 and 9 MiB.
std::string updateSdkScriptedProgressLibrary();
// Its QLUpdSdkPerformUpdate reports event 0, then receives nothing until QLUpdSdkStop ends it.
std::string updateSdkStallingLibrary();

// The options a broken build was given since it was loaded, in order; empty when the library is not loaded
// in this process now.
std::vector<std::int32_t> recordedOptions(const std::string& library);

}  // namespace outside::update_sdk
