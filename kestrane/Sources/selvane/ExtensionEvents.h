// Where the extension's events go: one process-wide slot for the function that sends an event text to
// every connected client. The start-up fills it once its client registry exists; until then, and whenever
// it is empty, events are not sent.
//
// Threading: both functions are safe from any thread at once. A sender runs as kestrane-api/EventCallback.h
// says, outside any lock of this slot.
#pragma once

#include "kestrane/Sources/kestrane-api/EventCallback.h"

namespace selvane {

// Replaces the sender; an empty one stops sending.
void setExtensionEventSender(kestrane_api::EventCallback sender);
// The current sender, possibly empty.
kestrane_api::EventCallback extensionEventSender();

}  // namespace selvane
