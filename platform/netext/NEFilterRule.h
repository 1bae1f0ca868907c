// Stands in for NetworkExtension's NEFilterRule and NEFilterAction: a network rule and what to do with the
// traffic it matches. NEFilterAction keeps the platform's raw values.
//
// A plain value, safe to copy to and read on any thread. A macOS build would make
// NEFilterRule(networkRule:action:).
#pragma once

#include <cstdint>

#include "platform/netext/NENetworkRule.h"

namespace platform::netext {

enum class NEFilterAction : std::int64_t { invalid = 0, allow = 1, drop = 2, remediate = 3, filterData = 4 };

struct NEFilterRule {
    NENetworkRule networkRule;
    NEFilterAction action = NEFilterAction::invalid;

    bool operator==(const NEFilterRule&) const = default;
};

}  // namespace platform::netext
