// The ScanCore library's entry points as the daemon resolves them, and the initialisation record it hands
// to the engine.
//
// The seventeen slots are process-wide and shared by every controller and scanner. Only
// QL_Scan_Controller::LoadLibrary and QL_Scan_Controller::Close write them, from the daemon's scan queue;
// one controller exists at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "draskel/Sources/hvkcpp/ql-include/ScanCbkParams.h"

namespace hvkcpp {

// The record handed to ScanCore_InitializeEx: all bytes zero but the three fields below.
struct ScanCoreInitRecord {
    std::uint32_t nStructSize = sizeof(ScanCoreInitRecord);
    std::uint8_t reserved1[116] = {};
    const char* szInstallationGuid = nullptr;  // 36 characters in GUID form
    std::uint8_t reserved2[16] = {};
    const char* szEngineOptions = nullptr;  // "all=enable"
    std::uint8_t reserved3[8] = {};
};
static_assert(offsetof(ScanCoreInitRecord, szInstallationGuid) == 120);
static_assert(offsetof(ScanCoreInitRecord, szEngineOptions) == 144);
static_assert(sizeof(ScanCoreInitRecord) == 160);

using ScanCallback2 = void (*)(const _ScanCbkParams* params, std::int32_t* answer, void* context);

using PFN_ScanCore_InitializeEx = std::int32_t (*)(const char* signaturesFolder, const char* workFolder,
                                                   std::int32_t flags, const ScanCoreInitRecord* record);
using PFN_ScanCore_CreateInstance = std::int32_t (*)(void** instance);
using PFN_ScanCore_SetIntOption = std::int32_t (*)(void* instance, std::int32_t option, std::int32_t value);
using PFN_ScanCore_SetStringOption = std::int32_t (*)(void* instance, std::int32_t option, const char* value);
using PFN_ScanCore_SetScanCallback2 = std::int32_t (*)(void* instance, ScanCallback2 callback, void* context);
using PFN_ScanCore_ScanPath = std::int32_t (*)(void* instance, const char* path, std::int32_t* scanStatus);
using PFN_ScanCore_ScanObject = std::int32_t (*)(void* instance, std::int32_t objectType, const char* objectPath,
                                                 std::int32_t flags, std::int32_t* scanStatus,
                                                 std::int32_t* scanStatusFlags, std::intptr_t* result,
                                                 std::int32_t reserved, const char* displayName);
using PFN_ScanCore_ScanObjectByHandle = std::int32_t (*)(void* instance, std::intptr_t handle,
                                                         const char* displayName, std::int32_t* scanStatus);
using PFN_ScanCore_ScanMemoryEx = std::int32_t (*)(void* instance, const void* buffer, std::size_t size,
                                                   const char* displayName, std::int32_t* scanStatus);
using PFN_ScanCore_InitializeMemoryScan = std::int32_t (*)(void* instance);
using PFN_ScanCore_UninitializeMemoryScan = std::int32_t (*)(void* instance);
using PFN_ScanCore_SetPasswordCallback = std::int32_t (*)(void* instance, void* callback, void* context);
using PFN_ScanCore_SetExtCallback = std::int32_t (*)(void* instance, void* callback, void* context);
using PFN_ScanCore_GetOption = std::int32_t (*)(void* instance, std::int32_t option, std::int32_t* value);
using PFN_ScanCore_GetScanStatistics = std::int32_t (*)(void* instance, void* statistics);
using PFN_ScanCore_DestroyInstance = std::int32_t (*)(void* instance);
using PFN_ScanCore_Uninitialize = std::int32_t (*)();

extern PFN_ScanCore_InitializeEx pfnScanCore_InitializeEx;
extern PFN_ScanCore_CreateInstance pfnScanCore_CreateInstance;
extern PFN_ScanCore_SetIntOption pfnScanCore_SetIntOption;
extern PFN_ScanCore_SetStringOption pfnScanCore_SetStringOption;
extern PFN_ScanCore_SetScanCallback2 pfnScanCore_SetScanCallback2;
extern PFN_ScanCore_ScanPath pfnScanCore_ScanPath;
extern PFN_ScanCore_ScanObject pfnScanCore_ScanObject;
extern PFN_ScanCore_ScanObjectByHandle pfnScanCore_ScanObjectByHandle;
extern PFN_ScanCore_ScanMemoryEx pfnScanCore_ScanMemoryEx;
extern PFN_ScanCore_InitializeMemoryScan pfnScanCore_InitializeMemoryScan;
extern PFN_ScanCore_UninitializeMemoryScan pfnScanCore_UninitializeMemoryScan;
extern PFN_ScanCore_SetPasswordCallback pfnScanCore_SetPasswordCallback;
extern PFN_ScanCore_SetExtCallback pfnScanCore_SetExtCallback;
extern PFN_ScanCore_GetOption pfnScanCore_GetOption;
extern PFN_ScanCore_GetScanStatistics pfnScanCore_GetScanStatistics;
extern PFN_ScanCore_DestroyInstance pfnScanCore_DestroyInstance;
extern PFN_ScanCore_Uninitialize pfnScanCore_Uninitialize;

// Looks the seventeen entry points up in the library, in the order above, each into its slot; true when
// every one was found.
bool ResolveScanCoreEntryPoints(void* library);
// Empties all seventeen slots.
void ClearScanCoreEntryPoints();
// True when any slot is filled (tests: after a failed load or a close, none is).
bool AnyScanCoreEntryPointLoaded();

}  // namespace hvkcpp
