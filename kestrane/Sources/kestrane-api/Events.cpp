/*
 * Reads and writes the payload objects of the two content-filter events; the envelope around them
 * is EventRecord's work. Each decode reads the same keys that the matching encode writes.
 */
#include "kestrane/Sources/kestrane-api/Events.h"

namespace kestrane_api {

using platform::json::Value;

// No object check here: EventRecord::decode has already required the payload to be an object
// before calling this.
EventOnStateChangePayload EventOnStateChangePayload::decode(const Value& p) {
    EventOnStateChangePayload out;
    out.secureDataStorePath = platform::json::readText(p, "secureDataStorePath");
    out.blockedCategories = platform::json::readTextList(p, "blockedCategories");
    out.isFiltering = platform::json::readFlag(p, "isFiltering");
    out.nativeServiceAvailable = platform::json::readFlag(p, "nativeServiceAvailable");
    return out;
}

Value EventOnStateChangePayload::encode() const {
    Value v = Value::object();
    v["secureDataStorePath"] = secureDataStorePath;
    // The category list is written in its stored order.
    v["blockedCategories"] = blockedCategories;
    v["isFiltering"] = isFiltering;
    v["nativeServiceAvailable"] = nativeServiceAvailable;
    return v;
}

EventOnBlockedContentPayload EventOnBlockedContentPayload::decode(const Value& p) {
    // The braces fill the fields in declaration order, url first, then categories.
    return {platform::json::readText(p, "url"), platform::json::readTextList(p, "categories")};
}

Value EventOnBlockedContentPayload::encode() const {
    Value v = Value::object();
    v["url"] = url;
    v["categories"] = categories;
    return v;
}

}  // namespace kestrane_api
