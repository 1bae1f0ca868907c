// The ScanCore library's interface as its vendor would ship it: the seventeen C entry points of
// "libqlscan.dylib", the records they exchange and their status values.
//
// Threading: ScanCore_InitializeEx and ScanCore_Uninitialize change process-wide engine state and must not
// run while any other entry point runs. One instance is used by one thread at a time; different instances
// may scan at once. The scan callback runs synchronously on the thread that called the scan entry point.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The entry points are the library's only exported symbols.
#define SCANCORE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Status values returned by the entry points and left in a scan's final status.
enum {
    SCANCORE_OK = 0,
    SCANCORE_E_INVALID_ARGUMENT = 1,
    SCANCORE_E_NO_SIGNATURES_FOLDER = 2,    // the signatures folder does not exist or is no folder
    SCANCORE_E_SIGNATURES_UNREADABLE = 3,   // its signature file is missing or cannot be read
    SCANCORE_E_SIGNATURES_MALFORMED = 4,    // its signature file has a line that is no entry
    SCANCORE_E_WORK_FOLDER = 5,             // the working folder cannot be created
    SCANCORE_E_NOT_INITIALIZED = 6,         // no successful ScanCore_InitializeEx yet
    SCANCORE_E_NOT_SUPPORTED = 8,           // an entry point or object this engine does not scan
    SCANCORE_E_SCAN_STOPPED = 9,            // the scan callback answered SCANCORE_ANSWER_STOP
    SCANCORE_E_NO_PROCESS_LIST = 10,        // the running processes could not be listed
    SCANCORE_E_INSTANCES_ALIVE = 11,        // ScanCore_Uninitialize while instances still exist
};

// Object types in _ScanCbkParams.nObjectType.
enum { SCANCORE_OBJECT_FILE = 1, SCANCORE_OBJECT_PROCESS = 2 };

// nScanStatus values.
enum {
    SCANCORE_STATUS_FAILED = 0,
    SCANCORE_STATUS_CLEAN = 1,
    SCANCORE_STATUS_DISINFECTED = 2,
    SCANCORE_STATUS_INFECTED = 3,
    SCANCORE_STATUS_SUSPICIOUS = 4,
    SCANCORE_STATUS_DELETED = 5,
    SCANCORE_STATUS_MOVED = 6,
    SCANCORE_STATUS_HIDDEN = 7,
};

// nThreatType of an object without a threat.
enum { SCANCORE_THREAT_NONE = -1 };

// What the scan callback writes back.
enum {
    SCANCORE_ANSWER_CONTINUE = 1,  // go on; for a failed object: try it once more
    SCANCORE_ANSWER_STOP = 2,      // end the scan now
    SCANCORE_ANSWER_SKIP = 5,      // go on to the next object without trying this one again
};

// The record handed to the scan callback, once per scanned object; valid only during the call.
typedef struct _ScanCbkParams {
    int32_t nStructSize;  // sizeof(_ScanCbkParams)
    int32_t nObjectType;
    const char* szObjectPath;
    const char* szParentContainers;
    const char* szInnerObject;
    uint32_t uObjectFlags;
    int32_t nArchiveFlags;
    int32_t nScanStatus;
    int32_t nScanStatusFlags;
    int32_t nThreatType;
    uint32_t uPid;
    uint32_t uRegHKey;
    const char* szThreatName;
    const char* szSysObjParentContainers;
    const char* szSysObjInnerObject;
    const char* szTempPath;
    uint32_t uDepthLevel;
    const char* szLinkedToFilename;
    const char* szObjectFinalPath;
} _ScanCbkParams;

// The initialisation record: only the fields below are read; every other byte must be zero.
typedef struct _ScanCoreInitParams {
    uint32_t nStructSize;  // 160
    uint8_t reserved1[116];
    const char* szInstallationGuid;  // 36 characters, 8-4-4-4-12 hexadecimal digits
    uint8_t reserved2[16];
    const char* szEngineOptions;  // "all=enable"
    uint8_t reserved3[8];
} _ScanCoreInitParams;

typedef void (*ScanCoreScanCallback2)(const _ScanCbkParams* params, int32_t* answer, void* context);
typedef int32_t (*ScanCorePasswordCallback)(const char* objectPath, char* password, size_t size, void* context);
typedef int32_t (*ScanCoreExtCallback)(int32_t event, void* data, void* context);

// Statistics of an instance's last scan.
typedef struct _ScanCoreStatistics {
    uint32_t nStructSize;  // set by the caller to sizeof(_ScanCoreStatistics)
    uint32_t reserved;
    uint64_t objectsScanned;
    uint64_t objectsClean;
    uint64_t objectsReported;  // every object with a status other than clean
    uint64_t objectsSkipped;   // processes whose executable could not be read
} _ScanCoreStatistics;

SCANCORE_API int32_t ScanCore_InitializeEx(const char* signaturesFolder, const char* workFolder, int32_t flags,
                              const _ScanCoreInitParams* params);
SCANCORE_API int32_t ScanCore_CreateInstance(void** instance);
SCANCORE_API int32_t ScanCore_SetIntOption(void* instance, int32_t option, int32_t value);
SCANCORE_API int32_t ScanCore_SetStringOption(void* instance, int32_t option, const char* value);
SCANCORE_API int32_t ScanCore_SetScanCallback2(void* instance, ScanCoreScanCallback2 callback, void* context);
SCANCORE_API int32_t ScanCore_ScanPath(void* instance, const char* path, int32_t* scanStatus);
SCANCORE_API int32_t ScanCore_ScanObject(void* instance, int32_t objectType, const char* objectPath, int32_t flags,
                            int32_t* scanStatus, int32_t* scanStatusFlags, intptr_t* result, int32_t reserved,
                            const char* displayName);
SCANCORE_API int32_t ScanCore_ScanObjectByHandle(void* instance, intptr_t handle, const char* displayName, int32_t* scanStatus);
SCANCORE_API int32_t ScanCore_ScanMemoryEx(void* instance, const void* buffer, size_t size, const char* displayName,
                              int32_t* scanStatus);
SCANCORE_API int32_t ScanCore_InitializeMemoryScan(void* instance);
SCANCORE_API int32_t ScanCore_UninitializeMemoryScan(void* instance);
SCANCORE_API int32_t ScanCore_SetPasswordCallback(void* instance, ScanCorePasswordCallback callback, void* context);
SCANCORE_API int32_t ScanCore_SetExtCallback(void* instance, ScanCoreExtCallback callback, void* context);
SCANCORE_API int32_t ScanCore_GetOption(void* instance, int32_t option, int32_t* value);
SCANCORE_API int32_t ScanCore_GetScanStatistics(void* instance, _ScanCoreStatistics* statistics);
SCANCORE_API int32_t ScanCore_DestroyInstance(void* instance);
SCANCORE_API int32_t ScanCore_Uninitialize(void);

#ifdef __cplusplus
}
#endif
