/*
 * Codes the initialise options to and from JSON and renders them as a one-line description for
 * logs.
 */
#include "kestrane/Sources/kestrane-api/InitOptions.h"

#include "kestrane/Sources/util/TextForms.h"

namespace kestrane_api {

using platform::json::Value;

Value InitOptions::encode() const {
    Value v = Value::object();
    if (ownerApplicationName) v["ownerApplicationName"] = *ownerApplicationName;
    // The timestamp is always written, 0 when never set.
    v["currentTimestamp"] = currentTimestamp;
    return v;
}

InitOptions InitOptions::decode(const Value& value) {
    // Anything other than an object is refused before any key is read.
    platform::json::requireObject(value, "the options");
    InitOptions o;
    o.ownerApplicationName = platform::json::readOptionalText(value, "ownerApplicationName");
    o.currentTimestamp = platform::json::readInteger(value, "currentTimestamp");
    return o;
}

std::string InitOptions::description() const {
    // With no name and a timestamp of 5 this gives InitOptions(ownerApplicationName: nil,
    // currentTimestamp: 5).
    std::string name = ownerApplicationName ? "Optional(" + kestrane::util::quoted(*ownerApplicationName) + ")" : "nil";
    return "InitOptions(ownerApplicationName: " + name + ", currentTimestamp: " + std::to_string(currentTimestamp) + ")";
}

}  // namespace kestrane_api
