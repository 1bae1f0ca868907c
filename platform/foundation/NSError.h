// Stands in for Foundation's NSError, the one error value that every framework stand-in hands to its
// completions and handlers (NetworkExtension, NSXPC, SystemExtensions, NSWorkspace): a domain, a code within
// it, and the text a person reads. `description` is what log lines show (localizedDescription on macOS).
//
// A plain value, safe to copy to and read on any thread. A macOS build maps it to NSError itself.
#pragma once

#include <cstdint>
#include <string>

namespace platform::foundation {

struct NSError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    bool operator==(const NSError&) const = default;
};

}  // namespace platform::foundation
