/*
 * Codes the three command payloads that carry data. Each decode first requires an object, with a
 * message naming its command, then reads its single key; each encode writes its one field back
 * under that same key. The data-free commands use EmptyPayload and need nothing here.
 */
#include "kestrane/Sources/kestrane-api/Payloads.h"

namespace kestrane_api {

using platform::json::Value;

SetBlockedCategoriesPayload SetBlockedCategoriesPayload::decode(const Value& payload) {
    platform::json::requireObject(payload, "the setBlockedCategories payload");
    // The braces fill the record's only field with the list as read, in order.
    return {platform::json::readTextList(payload, "categories")};
}

Value SetBlockedCategoriesPayload::encode() const { return Value{{"categories", categories}}; }

SetWhitelistedDomainsPayload SetWhitelistedDomainsPayload::decode(const Value& payload) {
    platform::json::requireObject(payload, "the setWhitelistedDomains payload");
    return {platform::json::readTextList(payload, "domains")};
}

Value SetWhitelistedDomainsPayload::encode() const { return Value{{"domains", domains}}; }

// The path is read as plain text; nothing here checks that it names an existing file.
UpdateToPayload UpdateToPayload::decode(const Value& payload) {
    platform::json::requireObject(payload, "the updateTo payload");
    return {platform::json::readText(payload, "updateFilePath")};
}

Value UpdateToPayload::encode() const { return Value{{"updateFilePath", updateFilePath}}; }

}  // namespace kestrane_api
