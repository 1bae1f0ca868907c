// Stands in for Foundation's URL, as far as the flow types need it: an absolute URL made from a text, its
// host and its text.
//
// fromString() accepts what URL(string:) accepts for an absolute URL in RFC 3986's shape
// `scheme:[//authority]path[?query][#fragment]`: every byte must be a URI character or a "%" with two hex
// digits, and "[", "]" appear only around an IP literal host. A URL is an immutable value; all functions
// are pure and safe on any thread. A macOS build would wrap Foundation's URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::netext {

class URL {
public:
    // nullopt when the text is not an absolute URL.
    static std::optional<URL> fromString(std::string_view text);

    // The host of the authority with percent escapes removed, without user info and port, an IP literal
    // without its brackets. nullopt when there is no authority, the host is empty, or the unescaped host
    // is not UTF-8.
    const std::optional<std::string>& host() const { return host_; }

    // The text the URL was made from.
    const std::string& absoluteString() const { return text_; }

    friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

private:
    URL(std::string text, std::optional<std::string> host) : text_(std::move(text)), host_(std::move(host)) {}

    std::string text_;
    std::optional<std::string> host_;
};

}  // namespace platform::netext
