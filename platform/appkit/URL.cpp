/*
 * Models file URLs as a path plus an optional shared base URL, and other URLs as raw text.
 * Relative file paths are kept as given and resolved only when path() is asked. Whether a file URL
 * names a folder is checked on the file system once, at creation, and adds the trailing "/" to
 * absoluteString and description.
 */
#include "platform/appkit/URL.h"

#include <filesystem>

namespace platform::appkit {

namespace fs = std::filesystem;

namespace {

// Percent-escapes what a file URL's path cannot hold as it is.
std::string escapePath(const std::string& path) {
    // Each byte outside the letters, digits and listed punctuation becomes "%" and two upper-case
    // hex digits, so a space (0x20) becomes "%20"; each byte of a multi-byte UTF-8 character is
    // escaped separately.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool isFolder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::string withSlash(std::string text, bool directory) {
    // Appends "/" only for folders, and only when the text does not already end in one.
    if (directory && (text.empty() || text.back() != '/')) text += '/';
    return text;
}

}  // namespace

URL URL::fileURL(const std::string& path) {
    URL url;
    url.isFile_ = true;
    // A relative path is made absolute against the working directory at the time of the call.
    url.text_ = fs::path(path).is_absolute() ? path : (fs::current_path() / path).string();
    url.directory_ = isFolder(url.path());
    return url;
}

URL URL::fileURL(const std::string& path, const URL& base) {
    // An absolute path ignores the base entirely.
    if (fs::path(path).is_absolute()) return fileURL(path);
    URL url;
    url.isFile_ = true;
    // The relative text is kept as given so description can show it beside the base.
    url.text_ = path;
    url.base_ = std::make_shared<const URL>(base);
    url.directory_ = isFolder(url.path());
    return url;
}

URL URL::string(std::string text) {
    URL url;
    url.text_ = std::move(text);
    return url;
}

std::string URL::path() const {
    if (!isFile_) return {};
    fs::path p(text_);
    if (base_) {
        // The base's folder: the base itself when it is a folder URL, else the folder that holds it.
        fs::path folder = base_->directory_ ? fs::path(base_->path()) : fs::path(base_->path()).parent_path();
        // Example: base "/a/b.txt" (not a folder) and text "../c" give "/a/../c", normalised to
        // "/c".
        p = folder / text_;
    }
    std::string out = p.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string URL::absoluteString() const {
    if (!isFile_) return text_;
    return "file://" + escapePath(withSlash(path(), directory_));
}

std::string URL::description() const {
    if (isFile_ && base_) return escapePath(withSlash(text_, directory_)) + " -- " + base_->absoluteString();
    return absoluteString();
}

std::string URL::scheme() const {
    if (isFile_) return "file";
    auto colon = text_.find(':');
    // The text before the first colon, or "" when there is none.
    return colon == std::string::npos ? std::string() : text_.substr(0, colon);
}

}  // namespace platform::appkit
