/*
 * Defines the seventeen process-wide ScanCore entry-point slots and three operations on them.
 * Resolving, clearing and checking are each built on forEachSlot, which pairs every slot with its
 * exported symbol name, so all three walk one list in one order.
 */
#include "draskel/Sources/hvkcpp/ql-include/ScanCoreEntryPoints.h"

#include <dlfcn.h>

#include <type_traits>

namespace hvkcpp {

// All slots start null, so AnyScanCoreEntryPointLoaded is false before any load.
PFN_ScanCore_InitializeEx pfnScanCore_InitializeEx = nullptr;
PFN_ScanCore_CreateInstance pfnScanCore_CreateInstance = nullptr;
PFN_ScanCore_SetIntOption pfnScanCore_SetIntOption = nullptr;
PFN_ScanCore_SetStringOption pfnScanCore_SetStringOption = nullptr;
PFN_ScanCore_SetScanCallback2 pfnScanCore_SetScanCallback2 = nullptr;
PFN_ScanCore_ScanPath pfnScanCore_ScanPath = nullptr;
PFN_ScanCore_ScanObject pfnScanCore_ScanObject = nullptr;
PFN_ScanCore_ScanObjectByHandle pfnScanCore_ScanObjectByHandle = nullptr;
PFN_ScanCore_ScanMemoryEx pfnScanCore_ScanMemoryEx = nullptr;
PFN_ScanCore_InitializeMemoryScan pfnScanCore_InitializeMemoryScan = nullptr;
PFN_ScanCore_UninitializeMemoryScan pfnScanCore_UninitializeMemoryScan = nullptr;
PFN_ScanCore_SetPasswordCallback pfnScanCore_SetPasswordCallback = nullptr;
PFN_ScanCore_SetExtCallback pfnScanCore_SetExtCallback = nullptr;
PFN_ScanCore_GetOption pfnScanCore_GetOption = nullptr;
PFN_ScanCore_GetScanStatistics pfnScanCore_GetScanStatistics = nullptr;
PFN_ScanCore_DestroyInstance pfnScanCore_DestroyInstance = nullptr;
PFN_ScanCore_Uninitialize pfnScanCore_Uninitialize = nullptr;

namespace {

// Applies `f(name, slot)` to every slot in resolution order.
template <typename F>
void forEachSlot(F&& f) {
    // A new entry point needs a slot above, its declaration in the header and a line here; a slot
    // left out of this list is never resolved or cleared.
    f("ScanCore_InitializeEx", pfnScanCore_InitializeEx);
    f("ScanCore_CreateInstance", pfnScanCore_CreateInstance);
    f("ScanCore_SetIntOption", pfnScanCore_SetIntOption);
    f("ScanCore_SetStringOption", pfnScanCore_SetStringOption);
    f("ScanCore_SetScanCallback2", pfnScanCore_SetScanCallback2);
    f("ScanCore_ScanPath", pfnScanCore_ScanPath);
    f("ScanCore_ScanObject", pfnScanCore_ScanObject);
    f("ScanCore_ScanObjectByHandle", pfnScanCore_ScanObjectByHandle);
    f("ScanCore_ScanMemoryEx", pfnScanCore_ScanMemoryEx);
    f("ScanCore_InitializeMemoryScan", pfnScanCore_InitializeMemoryScan);
    f("ScanCore_UninitializeMemoryScan", pfnScanCore_UninitializeMemoryScan);
    f("ScanCore_SetPasswordCallback", pfnScanCore_SetPasswordCallback);
    f("ScanCore_SetExtCallback", pfnScanCore_SetExtCallback);
    f("ScanCore_GetOption", pfnScanCore_GetOption);
    f("ScanCore_GetScanStatistics", pfnScanCore_GetScanStatistics);
    f("ScanCore_DestroyInstance", pfnScanCore_DestroyInstance);
    f("ScanCore_Uninitialize", pfnScanCore_Uninitialize);
}

}  // namespace

bool ResolveScanCoreEntryPoints(void* library) {
    bool all = true;
    // Every name is looked up even after one is missing, so a false result can leave the found
    // slots filled and the missing ones null.
    forEachSlot([&](const char* name, auto& slot) {
        // remove_reference_t turns the slot reference into its function-pointer type for the cast;
        // dlsym gives null for a name the library does not export.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
        all = all && slot != nullptr;
    });
    return all;
}

void ClearScanCoreEntryPoints() {
    forEachSlot([](const char*, auto& slot) { slot = nullptr; });
}

// True even when only one slot is filled, as after a partial resolve.
bool AnyScanCoreEntryPointLoaded() {
    bool any = false;
    forEachSlot([&](const char*, auto& slot) { any = any || slot != nullptr; });
    return any;
}

}  // namespace hvkcpp
