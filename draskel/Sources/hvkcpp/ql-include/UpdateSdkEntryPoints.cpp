/*
 * Holds the six process-wide function pointers into the update library, with helpers that fill,
 * empty and test them. forEachSlot pairs each exported symbol name with its pointer in one fixed
 * order. Resolving, clearing and the any-loaded check all walk that same list.
 * ResolveUpdateSdkEntryPoints takes the handle that dlsym expects and leaves each pointer either
 * resolved or null. DescribeUpdateSdkStatus turns a status number returned by the library into the
 * sentence logged after it.
 */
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

// Calls f(name, slot) once per entry point, with slot bound by reference so f can write the
// global. A new entry point is added here once and all three walkers pick it up.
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

// Every slot is overwritten even after one lookup fails, so a partly found library leaves some
// slots set and others null. A false result does not clear them; ClearUpdateSdkEntryPoints does.
bool ResolveUpdateSdkEntryPoints(void* library) {
    bool all = true;
    forEachSlot([&](const char* name, auto& slot) {
        // remove_reference_t turns the deduced slot type, e.g. PFN_QLUpdSdkStop&, into the pointer
        // type that dlsym's void* is cast to.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
        // all stays false once any lookup returned null, but the lookups after it still run.
        all = all && slot != nullptr;
    });
    return all;
}

std::string DescribeUpdateSdkStatus(std::int32_t status) {
    // The raw int32 is cast to the enum, so a value outside 0..9, such as -1 or 10, matches no
    // case and falls to default.
    switch (static_cast<UpdateSdkStatus>(status)) {
        case UpdateSdkStatus::ok: return "no failure";
        case UpdateSdkStatus::invalidArgument: return "the library did not know the updater or was given an empty value";
        case UpdateSdkStatus::unknownOption: return "the library does not know an option it was given";
        case UpdateSdkStatus::notConfigured: return "the library was not given the server address or a folder it needs";
        case UpdateSdkStatus::transfer:
            return "the signature file could not be fetched (no connection, a certificate that is not trusted, a "
                   "missing file or one above the size limit)";
        case UpdateSdkStatus::serverStatus: return "the update server answered with an error status";
        case UpdateSdkStatus::badSignatures: return "the update server sent a file that is not a signature file";
        case UpdateSdkStatus::staging: return "the downloaded file could not be written to the signatures folder";
        case UpdateSdkStatus::install: return "the downloaded file could not be put in place of the installed one";
        case UpdateSdkStatus::stopped: return "the transfer was stopped";
        default: return "the library gave a status it does not document";
    }
}

void ClearUpdateSdkEntryPoints() {
    forEachSlot([](const char*, auto& slot) { slot = nullptr; });
}

// True when at least one slot is non-null, so a library that resolved only partly still counts as
// loaded.
bool AnyUpdateSdkEntryPointLoaded() {
    bool any = false;
    forEachSlot([&](const char*, auto& slot) { any = any || slot != nullptr; });
    return any;
}

}  // namespace hvkcpp
