// Stands in for the NSError that NetworkExtension hands to a provider's completions: a domain, a code and
// the text a person reads. `description` is what log lines show (localizedDescription on macOS).
//
// A plain value, safe to copy to and read on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform::netext {

struct NSError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    bool operator==(const NSError&) const = default;
};

}  // namespace platform::netext
