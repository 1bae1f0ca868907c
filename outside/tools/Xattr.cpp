// Stand-in for xattr. A macOS attribute name N is the Linux attribute "user.N".
//   xattr -d [-r] <name> <path>...     removes the attribute; with -r from everything below each path too
//   xattr -w <name> <value> <path>     writes it
//   xattr -p <name> <path>             prints it
// As on macOS, -d of an attribute that a named path does not carry prints "No such xattr" and gives status 1.
// With -r, items that lack it, the named path included, are passed over: a recursive removal is done when
// nothing in the tree carries the attribute any more. Symbolic links are never followed; Linux keeps no user
// attributes on them. A file system without user attributes carries none.
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/log/Log.h"

namespace {

namespace fs = std::filesystem;
using platform::log::print;

bool absentError(int error) { return error == ENODATA || error == ENOTSUP || error == EPERM; }

// Removes the attribute from one item; true when it was there and is gone, false when absent; prints and
// sets `failed` on other errors.
bool removeFrom(const std::string& path, const std::string& name, bool& failed) {
    if (::lremovexattr(path.c_str(), name.c_str()) == 0) return true;
    if (!absentError(errno)) {
        print("xattr: " + path + ": " + std::strerror(errno));
        failed = true;
    }
    return false;
}

int removeAttribute(const std::string& macName, const std::vector<std::string>& paths, bool recursive) {
    const std::string name = "user." + macName;
    int status = 0;
    for (const std::string& path : paths) {
        std::error_code ec;
        fs::file_status st = fs::symlink_status(path, ec);
        if (!fs::exists(st)) {
            print("xattr: No such file: " + path);
            status = 1;
            continue;
        }
        bool failed = false;
        bool removed = removeFrom(path, name, failed);
        if (recursive) {
            if (fs::is_directory(st)) {
                for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
                    removeFrom(it->path().string(), name, failed);
                if (ec) {
                    print("xattr: " + path + ": " + ec.message());
                    failed = true;
                }
            }
        } else if (!removed && !failed) {
            print("xattr: " + path + ": No such xattr: " + macName);
            failed = true;
        }
        if (failed) status = 1;
    }
    return status;
}

int writeAttribute(const std::string& macName, const std::string& value, const std::string& path) {
    const std::string name = "user." + macName;
    if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
        print("xattr: " + path + ": " + std::strerror(errno));
        return 1;
    }
    return 0;
}

int printAttribute(const std::string& macName, const std::string& path) {
    const std::string name = "user." + macName;
    ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    std::string value(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (n < 0) {
        print("xattr: " + path + ": " + (absentError(errno) ? "No such xattr: " + macName : std::strerror(errno)));
        return 1;
    }
    value.resize(static_cast<size_t>(n));
    print(value);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool remove = false, recursive = false, write = false, show = false, bad = false;
    size_t i = 0;
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i)
        for (char c : args[i].substr(1)) {
            if (c == 'd') remove = true;
            else if (c == 'r') recursive = true;
            else if (c == 'w') write = true;
            else if (c == 'p') show = true;
            else bad = true;
        }
    std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
    if (!bad && remove && !write && !show && rest.size() >= 2)
        return removeAttribute(rest[0], {rest.begin() + 1, rest.end()}, recursive);
    if (!bad && write && !remove && !show && !recursive && rest.size() == 3)
        return writeAttribute(rest[0], rest[1], rest[2]);
    if (!bad && show && !remove && !write && !recursive && rest.size() == 2) return printAttribute(rest[0], rest[1]);
    print("usage: xattr -d [-r] <name> <path>... | xattr -w <name> <value> <path> | xattr -p <name> <path>");
    return 2;
}
