// Stands in for NetworkExtension's NEFilterDataVerdict as far as a filter uses it: allow or drop the flow
// whose bytes it was shown. Further peeking and pass-through of later data are not offered.
//
// A plain value, safe to copy to and read on any thread. A macOS build would return
// NEFilterDataVerdict.allow() or .drop().
#pragma once

#include <string_view>

namespace platform::netext {

class NEFilterDataVerdict {
public:
    static NEFilterDataVerdict allow() { return NEFilterDataVerdict(true); }
    static NEFilterDataVerdict drop() { return NEFilterDataVerdict(false); }

    bool allows() const { return allows_; }
    // "allow" or "drop", as the flow source answers its clients.
    std::string_view text() const { return allows_ ? "allow" : "drop"; }

    bool operator==(const NEFilterDataVerdict&) const = default;

private:
    explicit NEFilterDataVerdict(bool allows) : allows_(allows) {}
    bool allows_;
};

}  // namespace platform::netext
