/*
 * Maps each build of the update library to a path that the build fixes through a VX_* macro. It
 * also reads back, from a broken build that is already loaded, the option numbers that build
 * recorded through one extra exported function.
 */
#include "outside/update-sdk/UpdateSdkBuilds.h"

#include <dlfcn.h>

namespace outside::update_sdk {

std::string updateSdkLibrary() { return VX_UPDATE_SDK_LIBRARY; }
std::string updateSdkMissingEntryLibrary() { return VX_UPDATE_SDK_MISSING_ENTRY_LIBRARY; }
std::string updateSdkOption6FailsLibrary() { return VX_UPDATE_SDK_OPTION_6_FAILS_LIBRARY; }
std::string updateSdkScriptedProgressLibrary() { return VX_UPDATE_SDK_SCRIPTED_PROGRESS_LIBRARY; }
std::string updateSdkStallingLibrary() { return VX_UPDATE_SDK_STALLING_LIBRARY; }

// RTLD_NOLOAD returns a handle only when the library is already in this process, so this never
// loads it, and dlclose only drops the reference taken here. The first call, with null and 0, asks
// for the count; the second fills a vector of that size. Without the extra symbol the result is
// empty.
std::vector<std::int32_t> recordedOptions(const std::string& library) {
    void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return {};
    using Recorded = size_t (*)(std::int32_t*, size_t);
    auto recorded = reinterpret_cast<Recorded>(::dlsym(handle, "QLUpdSdkTestRecordedOptions"));
    std::vector<std::int32_t> options;
    if (recorded) {
        options.resize(recorded(nullptr, 0));
        recorded(options.data(), options.size());
    }
    ::dlclose(handle);
    return options;
}

}  // namespace outside::update_sdk
