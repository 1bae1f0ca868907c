// A property-list value as an Info.plist holds it: text, integer, real, flag, data, date, array or
// dictionary. Dictionaries keep the document's order of their keys. Values are plain and thread-safe to read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::bundle {

struct PropertyListFile;

class PropertyList {
public:
    using Array = std::vector<PropertyList>;
    using Dictionary = std::vector<std::pair<std::string, PropertyList>>;
    struct Data {
        std::string bytes;
        bool operator==(const Data&) const = default;
    };
    struct Date {
        double secondsSince2001 = 0;
        bool operator==(const Date&) const = default;
    };

    PropertyList() : value_(std::string()) {}
    PropertyList(std::string text) : value_(std::move(text)) {}  // NOLINT
    PropertyList(const char* text) : value_(std::string(text)) {}  // NOLINT
    PropertyList(std::int64_t integer) : value_(integer) {}       // NOLINT
    PropertyList(double real) : value_(real) {}                   // NOLINT
    PropertyList(bool flag) : value_(flag) {}                     // NOLINT
    PropertyList(Data data) : value_(std::move(data)) {}          // NOLINT
    PropertyList(Date date) : value_(date) {}                     // NOLINT
    PropertyList(Array array) : value_(std::move(array)) {}       // NOLINT
    PropertyList(Dictionary dictionary) : value_(std::move(dictionary)) {}  // NOLINT

    // Parses XML or binary property-list bytes; none when they are not a property list.
    static std::optional<PropertyList> parse(std::string_view bytes);
    // The property list in a file, or why there is none (below).
    static PropertyListFile read(const std::string& path);
    static std::optional<PropertyList> readFile(const std::string& path);
    // The value as XML property-list text.
    std::string toXml() const;
    // The value's text form as Foundation describes its collections in log lines: old-style property-list
    // text, dictionary keys in sorted order, nested levels indented by four spaces.
    std::string description() const;

    const std::string* text() const { return std::get_if<std::string>(&value_); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
    const bool* flag() const { return std::get_if<bool>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }

    // In a dictionary: the value of the key, or none (also when this is no dictionary).
    const PropertyList* operator[](std::string_view key) const;

    bool operator==(const PropertyList&) const = default;

private:
    std::variant<std::string, std::int64_t, double, bool, Data, Date, Array, Dictionary> value_;
};

// A property list read from a file, or why none was: the file is missing, is no regular file (a folder or a
// FIFO: nothing waits for one), cannot be read, or holds no property list.
struct PropertyListFile {
    std::optional<PropertyList> value;
    std::string problem;   // set when there is no value
    bool missing = false;  // nothing is at the path
};

}  // namespace platform::bundle
