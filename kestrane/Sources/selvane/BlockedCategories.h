// The user's blocked categories as the verdicts look them up: the stored list, with an index beside it so
// that judging a candidate costs one look-up however long the list is.
//
// The index is a flat open-addressing table of 32-bit fingerprints and positions, so that a candidate that
// is not blocked (nearly every one) costs one memory access even in a list of 100,000 categories, where the
// nodes of a std::unordered_set would cost two or three cache misses.
//
// An immutable value once built; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace selvane {

class BlockedCategories {
public:
    BlockedCategories() = default;
    explicit BlockedCategories(const std::vector<std::string>& list);

    // Exact text equality, case included.
    bool contains(std::string_view category) const;
    bool empty() const { return texts_.empty(); }

private:
    // A used slot: the fingerprint (never 0) in the high half, the text's position in the low half.
    std::vector<std::uint64_t> slots_;
    std::vector<std::string> texts_;  // each text once
    std::uint64_t mask_ = 0;
};

}  // namespace selvane
