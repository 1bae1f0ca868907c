// Reading the property lists that the stand-ins look into (an application's Info.plist, a launch agent
// definition), XML or binary, with libplist. A value object; use from one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace outside::tools {

class PropertyList {
public:
    // The dictionary at the top of the file; nullopt, with the reason in `error`, when the file cannot be
    // read, is no property list, or holds something other than a dictionary at its top.
    static std::optional<PropertyList> read(const std::string& path, std::string* error);

    bool has(const char* key) const;
    // The value when it is a text.
    std::optional<std::string> text(const char* key) const;
    // The value when it is an array of texts only.
    std::optional<std::vector<std::string>> textList(const char* key) const;

private:
    explicit PropertyList(std::shared_ptr<void> root) : root_(std::move(root)) {}
    std::shared_ptr<void> root_;
};

}  // namespace outside::tools
