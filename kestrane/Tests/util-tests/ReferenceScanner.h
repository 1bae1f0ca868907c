// The byte scanner written as plainly as its rules read, one byte at a time with a growing candidate text,
// to check the block-wise extractString() against. For tests and the fuzz target only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kestrane/Sources/util/HostnameExtraction.h"

namespace kestrane::util {

inline std::optional<std::string> referenceExtractString(std::span<const std::uint8_t> data) {
    auto isName = [](std::uint8_t b) {
        return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || b == '-' || b == '_';
    };
    std::string candidate;
    bool previousWasName = false;
    for (size_t i = 2; i < data.size(); ++i) {
        if (isName(data[i])) {
            candidate += static_cast<char>(data[i]);
            previousWasName = true;
        } else if (previousWasName) {
            candidate += '.';
            previousWasName = false;
        } else if (!candidate.empty()) {
            if (candidate.size() >= 6) {
                candidate.pop_back();
                if (isHostname(candidate)) return candidate;
            }
            candidate.clear();
        }
    }
    return std::nullopt;
}

}  // namespace kestrane::util
