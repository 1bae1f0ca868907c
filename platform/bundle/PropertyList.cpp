/*
 * Converts between libplist trees and PropertyList values and writes them out as text. parse()
 * screens binary lists for texts holding NUL, hands the bytes to libplist, then lets convert()
 * copy the tree. The copy fails as a whole on any unsupported node or on nesting deeper than 64
 * levels, and the Owned handle frees libplist's tree on every path. toXml() goes the other way
 * through toNode(), and description() writes an old-style text form with sorted keys. read() adds
 * the file step and keeps a missing file apart from other failures.
 */
#include "platform/bundle/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/posix/RegularFile.h"

namespace platform::bundle {

namespace {

// Lets unique_ptr release a libplist node with plist_free, so a parsed tree is freed on early
// returns too.
struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using Owned = std::unique_ptr<void, PlistDeleter>;

// Returns nullopt for a null node, for nesting past 64 and for any node type not listed below; an
// array or dictionary fails as a whole when any member fails.
std::optional<PropertyList> convert(plist_t node, int depth) {
    if (!node || depth > 64) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* s = plist_get_string_ptr(node, &length);
            // Copies exactly `length` bytes, so the text is taken by its given length and not cut
            // at a NUL.
            return PropertyList(s ? std::string(s, length) : std::string());
        }
        case PLIST_KEY: {
            char* s = nullptr;
            plist_get_key_val(node, &s);
            std::string text = s ? s : "";
            // plist_get_key_val hands out an allocated copy, which the caller must free.
            free(s);
            return PropertyList(std::move(text));
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return PropertyList(b != 0);
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return PropertyList(static_cast<std::int64_t>(v));
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return PropertyList(v);
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // Seconds plus microseconds as one fractional count, e.g. sec 10 and usec 500000 give
            // 10.5.
            return PropertyList(PropertyList::Date{sec + usec / 1e6});
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            // Data may hold NUL bytes, so it is copied by length; a null pointer gives empty data.
            std::string data(bytes ? bytes : "", bytes ? length : 0);
            free(bytes);
            return PropertyList(PropertyList::Data{std::move(data)});
        }
        case PLIST_ARRAY: {
            PropertyList::Array array;
            uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i) {
                auto item = convert(plist_array_get_item(node, i), depth + 1);
                if (!item) return std::nullopt;
                array.push_back(std::move(*item));
            }
            return PropertyList(std::move(array));
        }
        case PLIST_DICT: {
            PropertyList::Dictionary dictionary;
            // plist_dict_new_iter allocates the iterator, and both the failure exit and the normal
            // exit free it.
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            while (it) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                // A null key marks the end of the dictionary.
                if (!key) break;
                std::string k = key;
                free(key);
                auto v = convert(value, depth + 1);
                if (!v) {
                    free(it);
                    return std::nullopt;
                }
                // Entries keep libplist's iteration order; operator[] returns the first entry
                // whose key matches.
                dictionary.emplace_back(std::move(k), std::move(*v));
            }
            free(it);
            return PropertyList(std::move(dictionary));
        }
        default:
            return std::nullopt;
    }
}

// Only text, integer, flag, array and dictionary values are rebuilt; every other kind becomes an
// empty string node, and integers are written as unsigned.
plist_t toNode(const PropertyList& value) {
    if (auto t = value.text()) return plist_new_string(t->c_str());
    if (auto i = value.integer()) return plist_new_uint(static_cast<uint64_t>(*i));
    if (auto f = value.flag()) return plist_new_bool(*f);
    if (auto a = value.array()) {
        plist_t node = plist_new_array();
        for (const auto& item : *a) plist_array_append_item(node, toNode(item));
        return node;
    }
    if (auto d = value.dictionary()) {
        plist_t node = plist_new_dict();
        for (const auto& [k, v] : *d) plist_dict_set_item(node, k.c_str(), toNode(v));
        return node;
    }
    return plist_new_string("");
}

// Reads up to 8 bytes as one big-endian number, e.g. the bytes 01 02 give 258.
std::uint64_t bigEndian(std::string_view bytes) {
    std::uint64_t v = 0;
    for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

// libplist asserts, which ends the process, whenever it hands out a key or text that holds a NUL, and a
// binary property list can carry one (an XML one cannot). So every text object in a binary list's offset
// table is looked at before libplist reads the list; a list whose table does not fit its bytes is refused
// as well, since its objects could not be looked at.
bool binaryTextsAreSafe(std::string_view b) {
    // The last 32 bytes form the trailer: byte 6 is the offset width, bytes 8 to 15 the object
    // count, and bytes 24 to 31 where the offset table starts.
    constexpr std::size_t trailerSize = 32;
    // The input needs at least the 8-byte header and the trailer.
    if (b.size() < 8 + trailerSize) return false;
    std::string_view trailer = b.substr(b.size() - trailerSize);
    std::size_t offsetSize = static_cast<unsigned char>(trailer[6]);
    std::uint64_t count = bigEndian(trailer.substr(8, 8));
    std::uint64_t table = bigEndian(trailer.substr(24, 8));
    std::size_t objectsEnd = b.size() - trailerSize;
    // The width must be 1 to 8, the table must lie inside the object area, and count times width
    // must fit before the trailer. The check is written as a division so it cannot overflow; e.g.
    // table 100, objectsEnd 140 and width 2 allow at most 20 entries.
    if (offsetSize < 1 || offsetSize > 8 || table > objectsEnd || count > (objectsEnd - table) / offsetSize) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t at = bigEndian(b.substr(table + i * offsetSize, offsetSize));
        // An object must start after the 8-byte header and before the trailer, which keeps b[at]
        // in range.
        if (at < 8 || at >= objectsEnd) return false;
        unsigned char marker = static_cast<unsigned char>(b[at]);
        unsigned kind = marker >> 4;
        if (kind != 0x5 && kind != 0x6 && kind != 0x7) continue;  // ASCII, UTF-16, UTF-8 texts
        // The low nibble is the length in units; 0x0F means a longer length follows.
        std::uint64_t length = marker & 0x0F;
        std::uint64_t start = at + 1;
        if (length == 0x0F) {
            // The length follows as an integer object of 1, 2, 4 or 8 bytes.
            if (start >= objectsEnd) return false;
            unsigned char intMarker = static_cast<unsigned char>(b[start]);
            // What follows must be an integer object (high nibble 1) whose low nibble n is at most
            // 3, giving 2^n bytes; e.g. marker 0x11 means 2 bytes.
            if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return false;
            std::size_t size = std::size_t{1} << (intMarker & 0x0F);
            if (size > objectsEnd - start - 1) return false;
            length = bigEndian(b.substr(start + 1, size));
            start += 1 + size;
        }
        // A UTF-16 length counts 2-byte units, so there a NUL is two zero bytes at an even offset
        // from the start.
        std::uint64_t unit = kind == 0x6 ? 2 : 1;
        // Again in division form, so length times unit cannot overflow and the text ends before
        // the trailer.
        if (start > objectsEnd || length > (objectsEnd - start) / unit) return false;
        std::string_view text = b.substr(start, length * unit);
        for (std::size_t k = 0; k < text.size(); k += unit)
            if (text[k] == '\0' && (unit == 1 || text[k + 1] == '\0')) return false;
    }
    return true;
}

}  // namespace

std::optional<PropertyList> PropertyList::parse(std::string_view bytes) {
    // Empty input holds no list, and libplist takes a 32-bit length, so larger inputs are refused
    // before the cast below.
    if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
    // Only input that starts with "bplist" is screened; XML lists go straight to libplist.
    if (bytes.substr(0, 6) == "bplist" && !binaryTextsAreSafe(bytes)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    // Owning the root before convert runs means it is freed however convert returns; convert keeps
    // only its own copies.
    Owned owned(root);
    return convert(root, 0);
}

PropertyListFile PropertyList::read(const std::string& path) {
    PropertyListFile out;
    posix::FileContents file = posix::readRegularFile(path);
    if (!file.bytes) {
        out.problem = std::move(file.problem);
        // ENOENT is kept apart so Bundle can ignore a missing Info.plist where one is optional.
        out.missing = file.error == ENOENT;
        return out;
    }
    out.value = parse(*file.bytes);
    // The file was read but did not parse: value stays empty and missing stays false.
    if (!out.value) out.problem = "it holds no property list";
    return out;
}

std::optional<PropertyList> PropertyList::readFile(const std::string& path) { return read(path).value; }

std::string PropertyList::toXml() const {
    Owned node(toNode(*this));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &xml, &length);
    std::string out(xml ? xml : "", xml ? length : 0);
    plist_to_xml_free(xml);
    return out;
}

// A linear search by key; for a value that is no dictionary it returns nullptr.
const PropertyList* PropertyList::operator[](std::string_view key) const {
    if (auto d = dictionary())
        for (const auto& [k, v] : *d)
            if (k == key) return &v;
    return nullptr;
}

}  // namespace platform::bundle

namespace platform::bundle {

namespace {

std::string quotedIfNeeded(const std::string& text) {
    // Plain means non-empty and made only of ASCII letters, digits, '_', '.' and '$'. Anything
    // else, the empty text included, is quoted, e.g. a b becomes "a b".
    bool plain = !text.empty();
    for (unsigned char c : text)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == '$');
    if (plain) return text;
    std::string out = "\"";
    for (char c : text) {
        // Quotes and backslashes get a backslash, and a newline becomes \n; every other character
        // is copied as it is.
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

void describeInto(const PropertyList& value, int level, std::string& out) {
    const std::string indent(static_cast<size_t>(level) * 4, ' ');
    const std::string inner(static_cast<size_t>(level + 1) * 4, ' ');
    if (const auto* dictionary = value.dictionary()) {
        std::vector<const std::pair<std::string, PropertyList>*> entries;
        for (const auto& entry : *dictionary) entries.push_back(&entry);
        // Keys are sorted by byte order for the output only; the stored order stays the same.
        std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
        out += "{\n";
        for (const auto* entry : entries) {
            out += inner + quotedIfNeeded(entry->first) + " = ";
            // A nested container gets one more indentation after " = ".
            if (entry->second.dictionary() || entry->second.array()) out += inner;
            describeInto(entry->second, level + 1, out);
            out += ";\n";
        }
        out += indent + "}";
    } else if (const auto* array = value.array()) {
        out += "(\n";
        for (size_t i = 0; i < array->size(); ++i) {
            out += inner;
            describeInto((*array)[i], level + 1, out);
            // A comma follows every element but the last.
            out += i + 1 < array->size() ? ",\n" : "\n";
        }
        out += indent + ")";
    } else if (const auto* text = value.text()) {
        out += quotedIfNeeded(*text);
    } else if (const auto* integer = value.integer()) {
        out += std::to_string(*integer);
    } else if (const auto* flag = value.flag()) {
        out += *flag ? "1" : "0";
    } else {
        // Reals, data and dates as their XML form says them, without the markup.
        std::string xml = value.toXml();
        auto open = xml.find("<plist");
        // The first find reaches the '>' that ends the <plist ...> tag and the second reaches the
        // end of the value's own opening tag. So <plist version="1.0"><real>1.5</real></plist>
        // yields 1.5.
        open = xml.find('>', xml.find('>', open) + 1);
        auto close = xml.find("</", open);
        // When either mark is missing, the whole XML text is used.
        out += open != std::string::npos && close != std::string::npos ? xml.substr(open + 1, close - open - 1) : xml;
    }
}

}  // namespace

std::string PropertyList::description() const {
    std::string out;
    describeInto(*this, 0, out);
    return out;
}

}  // namespace platform::bundle
