// The process-scanning events. EventOnStateChange is also the daemon's stored state. The options of an
// initialise call are the content-filter package's InitOptions.
#pragma once

#include <string>

#include "kestrane/Sources/kestrane-api/EventRecord.h"
#include "kestrane/Sources/kestrane-api/InitOptions.h"

namespace draskel_api {

using kestrane_api::InitOptions;

struct EventOnStateChangePayload {
    // Names this kind of event, distinct from the blocked-content payload's name.
    static constexpr std::string_view eventName = "onStateChange";
    // Both flags start false, so a default-made record is the all-false state that
    // Preferences::state() falls back to.
    bool isScanning = false;
    bool nativeServiceAvailable = false;

    static EventOnStateChangePayload decode(const platform::json::Value& payload);
    platform::json::Value encode() const;
    bool operator==(const EventOnStateChangePayload&) const = default;
};

struct EventOnStateChange : kestrane_api::EventRecord<EventOnStateChangePayload> {
    using EventRecord::EventRecord;
    EventOnStateChange() = default;
    // Left implicit so that a base record converts to this type wherever one is expected.
    EventOnStateChange(const EventRecord& e) : EventRecord(e) {}  // NOLINT: decoding yields the base
    // Builds the payload in field order: EventOnStateChange(true, false) means scanning is on but
    // no native service is available.
    EventOnStateChange(bool isScanning, bool nativeServiceAvailable)
        : EventRecord(EventOnStateChangePayload{isScanning, nativeServiceAvailable}) {}
};

struct EventOnBlockedContentPayload {
    static constexpr std::string_view eventName = "onBlockedContent";
    std::string description;
    std::string reason;

    static EventOnBlockedContentPayload decode(const platform::json::Value& payload);
    platform::json::Value encode() const;
    bool operator==(const EventOnBlockedContentPayload&) const = default;
};

struct EventOnBlockedContent : kestrane_api::EventRecord<EventOnBlockedContentPayload> {
    using EventRecord::EventRecord;
    EventOnBlockedContent() = default;
    // Left implicit for the same reason as the state event's converting constructor.
    EventOnBlockedContent(const EventRecord& e) : EventRecord(e) {}  // NOLINT: decoding yields the base
    // Description comes first and reason second, the order in which the threat callback passes
    // them.
    EventOnBlockedContent(std::string description, std::string reason)
        : EventRecord(EventOnBlockedContentPayload{std::move(description), std::move(reason)}) {}
};

}  // namespace draskel_api
