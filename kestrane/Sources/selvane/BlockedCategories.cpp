#include "kestrane/Sources/selvane/BlockedCategories.h"

#include <bit>
#include <functional>

namespace selvane {

namespace {

struct Hashed {
    std::uint64_t slot;
    std::uint32_t fingerprint;
};

Hashed hashed(std::string_view text) {
    const std::uint64_t h = std::hash<std::string_view>()(text);
    // The fingerprint comes from bits that the slot does not use for any table of fewer than 2^32 slots.
    const auto fingerprint = static_cast<std::uint32_t>(h >> 32);
    return {h, fingerprint == 0 ? 1u : fingerprint};
}

}  // namespace

BlockedCategories::BlockedCategories(const std::vector<std::string>& list) {
    if (list.empty()) return;
    // At most half full, so that probes stay short.
    slots_.assign(std::bit_ceil(list.size() * 2), 0);
    mask_ = slots_.size() - 1;
    texts_.reserve(list.size());
    for (const std::string& text : list) {
        if (contains(text)) continue;
        const Hashed h = hashed(text);
        std::uint64_t i = h.slot & mask_;
        while (slots_[i] != 0) i = (i + 1) & mask_;
        slots_[i] = std::uint64_t{h.fingerprint} << 32 | texts_.size();
        texts_.push_back(text);
    }
}

bool BlockedCategories::contains(std::string_view category) const {
    if (slots_.empty()) return false;
    const Hashed h = hashed(category);
    for (std::uint64_t i = h.slot & mask_;; i = (i + 1) & mask_) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) return false;
        if (slot >> 32 == h.fingerprint && texts_[static_cast<std::uint32_t>(slot)] == category) return true;
    }
}

}  // namespace selvane
