// The update library's entry points as the daemon resolves them.
//
// The six slots are process-wide; only QL_Update_Controller_N writes them, from the daemon's scan queue,
// and one controller exists at a time.
#pragma once

#include <cstdint>
#include <string>

namespace hvkcpp {

// The function the library calls with its events; returns 0.
using QLUpdSdkCallback = std::int32_t (*)(std::int32_t event, void* data, void* context);

using PFN_QLUpdSdkCreate = void* (*)();
using PFN_QLUpdSdkDestroy = std::int32_t (*)(void* updater);
using PFN_QLUpdSdkSetOption = std::int32_t (*)(void* updater, std::int32_t option, void* value);
using PFN_QLUpdSdkPerformUpdate = std::int32_t (*)(void* updater);
using PFN_QLUpdSdkPerformInstall = std::int32_t (*)(void* updater);
using PFN_QLUpdSdkStop = std::int32_t (*)(void* updater);

extern PFN_QLUpdSdkCreate pfnQLUpdSdkCreate;
extern PFN_QLUpdSdkDestroy pfnQLUpdSdkDestroy;
extern PFN_QLUpdSdkSetOption pfnQLUpdSdkSetOption;
extern PFN_QLUpdSdkPerformUpdate pfnQLUpdSdkPerformUpdate;
extern PFN_QLUpdSdkPerformInstall pfnQLUpdSdkPerformInstall;
extern PFN_QLUpdSdkStop pfnQLUpdSdkStop;

// The status values that the library documents for QLUpdSdkPerformUpdate and QLUpdSdkPerformInstall.
enum class UpdateSdkStatus : std::int32_t {
    ok = 0,
    invalidArgument = 1,
    unknownOption = 2,
    notConfigured = 3,
    transfer = 4,
    serverStatus = 5,
    badSignatures = 6,
    staging = 7,
    install = 8,
    stopped = 9,  // QLUpdSdkStop ended the transfer
};

// What a status says, in words, for the line that follows a failure's number in the log.
std::string DescribeUpdateSdkStatus(std::int32_t status);

// Looks the six entry points up in the library, in the order above; true when every one was found.
bool ResolveUpdateSdkEntryPoints(void* library);
void ClearUpdateSdkEntryPoints();
bool AnyUpdateSdkEntryPointLoaded();

}  // namespace hvkcpp
