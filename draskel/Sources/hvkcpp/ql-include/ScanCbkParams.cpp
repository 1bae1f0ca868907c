/*
 * Turns the engine's per-object record into text and maps its numeric codes to labels.
 * ConvertScanCbkParamsToString writes every field through three overloads of field, picked by the
 * field's type. The two lookups return fixed string literals, so callers own nothing and nothing
 * is kept between calls.
 */
#include "draskel/Sources/hvkcpp/ql-include/ScanCbkParams.h"

namespace hvkcpp {

namespace {

// A null text still writes the name and the separator with an empty value, so the output always
// has all nineteen entries.
void field(std::string& out, const char* name, const char* value) {
    out += name;
    out += ": ";
    if (value) out += value;
    out += ';';
}

void field(std::string& out, const char* name, std::int32_t value) {
    out += name;
    out += ": ";
    out += std::to_string(value);
    out += ';';
}

// Kept apart from the signed overload so that unsigned fields print their full range: a uPid of
// 4000000000 prints as that number, not as a negative one.
void field(std::string& out, const char* name, std::uint32_t value) {
    out += name;
    out += ": ";
    out += std::to_string(value);
    out += ';';
}

}  // namespace

std::string ConvertScanCbkParamsToString(const _ScanCbkParams* p) {
    std::string out;
    // A null record gives an empty string, not a line of empty fields.
    if (!p) return out;
    field(out, "nStructSize", p->nStructSize);
    field(out, "nObjectType", p->nObjectType);
    field(out, "szObjectPath", p->szObjectPath);
    field(out, "szParentContainers", p->szParentContainers);
    field(out, "szInnerObject", p->szInnerObject);
    field(out, "uObjectFlags", p->uObjectFlags);
    field(out, "nArchiveFlags", p->nArchiveFlags);
    field(out, "nScanStatus", p->nScanStatus);
    field(out, "nScanStatusFlags", p->nScanStatusFlags);
    field(out, "nThreatType", p->nThreatType);
    field(out, "uPid", p->uPid);
    field(out, "uRegHKey", p->uRegHKey);
    field(out, "szThreatName", p->szThreatName);
    field(out, "szSysObjParentContainers", p->szSysObjParentContainers);
    field(out, "szSysObjInnerObject", p->szSysObjInnerObject);
    field(out, "szTempPath", p->szTempPath);
    field(out, "uDepthLevel", p->uDepthLevel);
    field(out, "szLinkedToFilename", p->szLinkedToFilename);
    field(out, "szObjectFinalPath", p->szObjectFinalPath);
    return out;
}

// Codes outside 0 to 11 get a generic label instead of failing.
const char* ScanStatusText(std::int32_t status) {
    switch (status) {
        case 0: return "[SCAN FAILED]";
        case 1: return "[clean]";
        case 2: return "[DISINFECTED]";
        case 3: return "[INFECTED]";
        case 4: return "[SUSPICIOUS]";
        case 5: return "[DELETED]";
        case 6: return "[MOVED]";
        case 7: return "[HIDDEN]";
        case 8: return "[UPDATEFAILED]";
        case 9: return "[WILL BE DELETED AFTER REBOOT]";
        case 10: return "[PASSWORD PROTECTED]";
        case 11: return "[MOVED AFTER REBOOT]";
        default: return "[unknown scan status]";
    }
}

// Codes outside 0 to 7 fall to "unknown threat".
const char* ThreatTypeText(std::int32_t threatType) {
    switch (threatType) {
        case 0: return "virus";
        case 1: return "spyware";
        case 2: return "adware";
        case 3: return "spam";
        case 4: return "rootkit";
        case 5: return "dialer";
        case 6: return "app";
        case 7: return "archbomb";
        default: return "unknown threat";
    }
}

}  // namespace hvkcpp
