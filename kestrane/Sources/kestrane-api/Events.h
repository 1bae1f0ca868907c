// The content-filter events. EventOnStateChange is also the extension's stored state.
#pragma once

#include <string>
#include <vector>

#include "kestrane/Sources/kestrane-api/EventRecord.h"

namespace kestrane_api {

// The payload of "onStateChange". Its four fields are the whole reported state, and a default-made
// payload has an empty path, no categories and both flags false.
struct EventOnStateChangePayload {
    // EventRecord copies this text into callbackName when a record is made, so a new record is
    // named without being told.
    static constexpr std::string_view eventName = "onStateChange";
    std::string secureDataStorePath;
    std::vector<std::string> blockedCategories;
    bool isFiltering = false;
    bool nativeServiceAvailable = false;

    static EventOnStateChangePayload decode(const platform::json::Value& payload);
    platform::json::Value encode() const;
    bool operator==(const EventOnStateChangePayload&) const = default;
};

// The full event record; its constructors let callers build it from the bare fields.
struct EventOnStateChange : EventRecord<EventOnStateChangePayload> {
    using EventRecord::EventRecord;
    EventOnStateChange() = default;
    // Implicit on purpose: EventRecord::decode returns the base record, and this lets that result
    // be taken as an EventOnStateChange directly.
    EventOnStateChange(const EventRecord& e) : EventRecord(e) {}  // NOLINT: decoding yields the base
    // Takes the fields in payload order and wraps them, so EventOnStateChange("", {}, false,
    // false) is the all-empty state.
    EventOnStateChange(std::string secureDataStorePath, std::vector<std::string> blockedCategories, bool isFiltering,
                       bool nativeServiceAvailable)
        : EventRecord(EventOnStateChangePayload{std::move(secureDataStorePath), std::move(blockedCategories),
                                                isFiltering, nativeServiceAvailable}) {}
};

// The payload of "onBlockedContent": the blocked url and the categories it fell under.
struct EventOnBlockedContentPayload {
    static constexpr std::string_view eventName = "onBlockedContent";
    std::string url;
    std::vector<std::string> categories;

    static EventOnBlockedContentPayload decode(const platform::json::Value& payload);
    platform::json::Value encode() const;
    bool operator==(const EventOnBlockedContentPayload&) const = default;
};

struct EventOnBlockedContent : EventRecord<EventOnBlockedContentPayload> {
    using EventRecord::EventRecord;
    EventOnBlockedContent() = default;
    // Same conversion as for the state event, so decoded base records can be used as this type.
    EventOnBlockedContent(const EventRecord& e) : EventRecord(e) {}  // NOLINT: decoding yields the base
    EventOnBlockedContent(std::string url, std::vector<std::string> categories)
        : EventRecord(EventOnBlockedContentPayload{std::move(url), std::move(categories)}) {}
};

}  // namespace kestrane_api
