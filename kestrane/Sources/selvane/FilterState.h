// The extension's stored state as the filter reads it for every flow: the record, and its blocked categories
// in their look-up form, built once per stored text (Preferences::currentState).
//
// Immutable once built; shared between threads.
#pragma once

#include <utility>

#include "kestrane/Sources/kestrane-api/Events.h"
#include "kestrane/Sources/selvane/BlockedCategories.h"

namespace selvane {

struct FilterState : kestrane_api::EventOnStateChange {
    explicit FilterState(kestrane_api::EventOnStateChange record)
        : EventOnStateChange(std::move(record)), blocked(payload.blockedCategories) {}

    BlockedCategories blocked;
};

}  // namespace selvane
