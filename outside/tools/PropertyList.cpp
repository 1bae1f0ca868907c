/*
 * Reads a whole file into memory and parses it with libplist. The root dictionary is held in a
 * shared pointer whose deleter frees the tree, so copies of a PropertyList share one tree. Lookups
 * go straight to that dictionary, and text values are copied out of libplist's buffers before
 * those buffers are freed.
 */
#include "outside/tools/PropertyList.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

namespace outside::tools {

namespace {

// Gives nullopt for a missing node or for any type other than string. Otherwise the string
// libplist hands back is copied and then freed with std::free.
std::optional<std::string> textOf(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string out(value);
    std::free(value);
    return out;
}

}  // namespace

std::optional<PropertyList> PropertyList::read(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot be read";
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty file is refused before parsing. So is a file larger than uint32_t can count,
    // because plist_from_memory takes a 32-bit length.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) {
        *error = "is not a property list";
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) {
        *error = "is not a property list";
        return std::nullopt;
    }
    // Ownership is taken before the type check, so the tree is also freed when the top is not a
    // dictionary.
    std::shared_ptr<void> owned(root, [](void* p) { plist_free(static_cast<plist_t>(p)); });
    if (plist_get_node_type(root) != PLIST_DICT) {
        *error = "does not hold a dictionary";
        return std::nullopt;
    }
    return PropertyList(std::move(owned));
}

bool PropertyList::has(const char* key) const {
    return plist_dict_get_item(static_cast<plist_t>(root_.get()), key) != nullptr;
}

std::optional<std::string> PropertyList::text(const char* key) const {
    return textOf(plist_dict_get_item(static_cast<plist_t>(root_.get()), key));
}

std::optional<std::vector<std::string>> PropertyList::textList(const char* key) const {
    plist_t array = plist_dict_get_item(static_cast<plist_t>(root_.get()), key);
    if (!array || plist_get_node_type(array) != PLIST_ARRAY) return std::nullopt;
    std::vector<std::string> out;
    // A single element that is not a text makes the whole result nullopt. An empty array gives an
    // empty list.
    for (uint32_t i = 0, n = plist_array_get_size(array); i < n; ++i) {
        std::optional<std::string> t = textOf(plist_array_get_item(array, i));
        if (!t) return std::nullopt;
        out.push_back(*t);
    }
    return out;
}

}  // namespace outside::tools
