// The envelope of every event record, {"callbackName": ..., "payload": {...}}, for both protocols.
//
// A payload type P provides `static constexpr std::string_view eventName` (the default "callbackName"),
// `static P decode(const platform::json::Value&)` and `platform::json::Value encode() const`.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/Json.h"

namespace kestrane_api {

template <class Payload>
struct EventRecord {
    std::string callbackName{Payload::eventName};
    Payload payload;

    EventRecord() = default;
    explicit EventRecord(Payload p) : payload(std::move(p)) {}

    platform::json::Value encode() const {
        platform::json::Value v = platform::json::Value::object();
        v["callbackName"] = callbackName;
        v["payload"] = payload.encode();
        return v;
    }

    // The "callbackName" read replaces the default; it is not compared with the event's own name.
    static EventRecord decode(const platform::json::Value& value) {
        platform::json::requireObject(value, "the event");
        EventRecord e;
        e.callbackName = platform::json::readText(value, "callbackName");
        const platform::json::Value& p = platform::json::requireKey(value, "payload");
        platform::json::requireObject(p, "the event's payload");
        e.payload = Payload::decode(p);
        return e;
    }

    bool operator==(const EventRecord&) const = default;
};

}  // namespace kestrane_api
