// Stands in for NSURL as the launcher and the workspace use it: file URLs (a path, possibly relative to a
// base URL) and URLs of other schemes given as text. A file URL of an existing folder ends in "/", as
// NSURL makes it. description() is NSURL's text form: the absolute URL, or for a relative file URL
// "<relative> -- <base URL>". Plain values, safe on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform::appkit {

class URL {
public:
    // URL(fileURLWithPath:) and URL(fileURLWithPath:relativeTo:): an absolute path stands by itself; a
    // relative one is resolved against the base's folder (a base that ends in "/" is that folder).
    static URL fileURL(const std::string& path);
    static URL fileURL(const std::string& path, const URL& base);
    // A URL of any scheme, given whole ("x-apple.systempreferences:...", "https://...").
    static URL string(std::string text);

    bool isFileURL() const { return isFile_; }
    // The file path, resolved against the base, without a trailing "/" ("" for other schemes).
    std::string path() const;
    // The absolute URL's text ("file:///Applications/Acme%20UI.app/").
    std::string absoluteString() const;
    std::string description() const;
    // The text of the URL's scheme, before its ":".
    std::string scheme() const;

    bool operator==(const URL& other) const { return absoluteString() == other.absoluteString(); }

private:
    bool isFile_ = false;
    std::string text_;      // the path given (file URLs) or the whole URL (other schemes)
    bool directory_ = false;
    std::shared_ptr<const URL> base_;
};

}  // namespace platform::appkit
