#include "kestrane/Sources/selvane/ExtensionEvents.h"

#include <mutex>

namespace selvane {

namespace {

struct Slot {
    std::mutex mutex;
    kestrane_api::EventCallback sender;
};

Slot& slot() {
    // Never destroyed: flows may still be judged while the process exits.
    static Slot* s = new Slot;
    return *s;
}

}  // namespace

void setExtensionEventSender(kestrane_api::EventCallback sender) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    s.sender = std::move(sender);
}

kestrane_api::EventCallback extensionEventSender() {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    return s.sender;
}

}  // namespace selvane
