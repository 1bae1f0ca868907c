// Where the extension's events go: one process-wide slot for the function that sends an event text to
// every connected client. The start-up fills it once its client registry exists; until then, and whenever
// it is empty, events are not sent.
//
// Threading: both functions are safe from any thread at once. A sender is called on the thread that
// raised the event, outside any lock of this slot.
#pragma once

#include <functional>
#include <string>

namespace selvane {

using EventSender = std::function<void(const std::string&)>;

// Replaces the sender; an empty one stops sending.
void setExtensionEventSender(EventSender sender);
// The current sender, possibly empty.
EventSender extensionEventSender();

}  // namespace selvane
