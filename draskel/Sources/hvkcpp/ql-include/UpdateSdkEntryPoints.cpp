#include "draskel/Sources/hvkcpp/ql-include/UpdateSdkEntryPoints.h"

#include <dlfcn.h>

#include <type_traits>

namespace hvkcpp {

PFN_QLUpdSdkCreate pfnQLUpdSdkCreate = nullptr;
PFN_QLUpdSdkDestroy pfnQLUpdSdkDestroy = nullptr;
PFN_QLUpdSdkSetOption pfnQLUpdSdkSetOption = nullptr;
PFN_QLUpdSdkPerformUpdate pfnQLUpdSdkPerformUpdate = nullptr;
PFN_QLUpdSdkPerformInstall pfnQLUpdSdkPerformInstall = nullptr;
PFN_QLUpdSdkStop pfnQLUpdSdkStop = nullptr;

namespace {

template <typename F>
void forEachSlot(F&& f) {
    f("QLUpdSdkCreate", pfnQLUpdSdkCreate);
    f("QLUpdSdkDestroy", pfnQLUpdSdkDestroy);
    f("QLUpdSdkSetOption", pfnQLUpdSdkSetOption);
    f("QLUpdSdkPerformUpdate", pfnQLUpdSdkPerformUpdate);
    f("QLUpdSdkPerformInstall", pfnQLUpdSdkPerformInstall);
    f("QLUpdSdkStop", pfnQLUpdSdkStop);
}

}  // namespace

bool ResolveUpdateSdkEntryPoints(void* library) {
    bool all = true;
    forEachSlot([&](const char* name, auto& slot) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
        all = all && slot != nullptr;
    });
    return all;
}

void ClearUpdateSdkEntryPoints() {
    forEachSlot([](const char*, auto& slot) { slot = nullptr; });
}

bool AnyUpdateSdkEntryPointLoaded() {
    bool any = false;
    forEachSlot([&](const char*, auto& slot) { any = any || slot != nullptr; });
    return any;
}

}  // namespace hvkcpp
