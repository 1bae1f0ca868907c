/*
 * Converts the two event payloads to and from JSON objects, with one key per field named exactly
 * as the field.
 */
#include "draskel/Sources/draskel-api/Events.h"

namespace draskel_api {

using platform::json::Value;

EventOnStateChangePayload EventOnStateChangePayload::decode(const Value& p) {
    // The braces follow declaration order: isScanning first, then nativeServiceAvailable.
    return {platform::json::readFlag(p, "isScanning"), platform::json::readFlag(p, "nativeServiceAvailable")};
}

Value EventOnStateChangePayload::encode() const {
    Value v = Value::object();
    v["isScanning"] = isScanning;
    v["nativeServiceAvailable"] = nativeServiceAvailable;
    return v;
}

EventOnBlockedContentPayload EventOnBlockedContentPayload::decode(const Value& p) {
    // Order matters here too: description, then reason.
    return {platform::json::readText(p, "description"), platform::json::readText(p, "reason")};
}

Value EventOnBlockedContentPayload::encode() const {
    Value v = Value::object();
    v["description"] = description;
    v["reason"] = reason;
    return v;
}

}  // namespace draskel_api
