// The ScanCore engine's per-object callback record, as the engine lays it out, and its text form.
// The engine owns the record and its texts, valid only during the callback; the functions here keep no
// state and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hvkcpp {

struct _ScanCbkParams {
    std::int32_t nStructSize;
    std::int32_t nObjectType;
    const char* szObjectPath;
    const char* szParentContainers;
    const char* szInnerObject;
    std::uint32_t uObjectFlags;
    std::int32_t nArchiveFlags;
    std::int32_t nScanStatus;
    std::int32_t nScanStatusFlags;
    std::int32_t nThreatType;
    std::uint32_t uPid;
    std::uint32_t uRegHKey;
    const char* szThreatName;
    const char* szSysObjParentContainers;
    const char* szSysObjInnerObject;
    const char* szTempPath;
    std::uint32_t uDepthLevel;
    const char* szLinkedToFilename;
    const char* szObjectFinalPath;
};

static_assert(offsetof(_ScanCbkParams, nStructSize) == 0);
static_assert(offsetof(_ScanCbkParams, nObjectType) == 4);
static_assert(offsetof(_ScanCbkParams, szObjectPath) == 8);
static_assert(offsetof(_ScanCbkParams, szParentContainers) == 16);
static_assert(offsetof(_ScanCbkParams, szInnerObject) == 24);
static_assert(offsetof(_ScanCbkParams, uObjectFlags) == 32);
static_assert(offsetof(_ScanCbkParams, nArchiveFlags) == 36);
static_assert(offsetof(_ScanCbkParams, nScanStatus) == 40);
static_assert(offsetof(_ScanCbkParams, nScanStatusFlags) == 44);
static_assert(offsetof(_ScanCbkParams, nThreatType) == 48);
static_assert(offsetof(_ScanCbkParams, uPid) == 52);
static_assert(offsetof(_ScanCbkParams, uRegHKey) == 56);
static_assert(offsetof(_ScanCbkParams, szThreatName) == 64);
static_assert(offsetof(_ScanCbkParams, szSysObjParentContainers) == 72);
static_assert(offsetof(_ScanCbkParams, szSysObjInnerObject) == 80);
static_assert(offsetof(_ScanCbkParams, szTempPath) == 88);
static_assert(offsetof(_ScanCbkParams, uDepthLevel) == 96);
static_assert(offsetof(_ScanCbkParams, szLinkedToFilename) == 104);
static_assert(offsetof(_ScanCbkParams, szObjectFinalPath) == 112);
static_assert(sizeof(_ScanCbkParams) == 120);

// "name: value;" for each of the nineteen fields in record order; absent texts print as nothing.
std::string ConvertScanCbkParamsToString(const _ScanCbkParams* params);

// The text of a scan status in reports ("[INFECTED]", ...).
const char* ScanStatusText(std::int32_t status);
// The text of a threat type ("virus", ...).
const char* ThreatTypeText(std::int32_t threatType);

}  // namespace hvkcpp
