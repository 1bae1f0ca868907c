// Stands in for NetworkExtension's NEFilterSettings: the rules a filter applies, in order, and the action
// for traffic that no rule matches.
//
// A plain value, safe to copy to and read on any thread. A macOS build would make
// NEFilterSettings(rules:defaultAction:).
#pragma once

#include <vector>

#include "platform/netext/NEFilterRule.h"

namespace platform::netext {

struct NEFilterSettings {
    std::vector<NEFilterRule> rules;
    NEFilterAction defaultAction = NEFilterAction::allow;

    bool operator==(const NEFilterSettings&) const = default;
};

}  // namespace platform::netext
