// Emptying the host's user data folder after a disk-image update. The folder lies in the user's own part
// of the file system while this runs as root, so the walk never follows a symbolic link: not the folder
// itself, not one found inside it, and not one put in place of a subfolder between listing and removal.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kestrane/Sources/selvane/LibApiImpl.h"
#include "platform/log/Log.h"
#include "platform/posix/FileDescriptor.h"

namespace selvane {

namespace fs = std::filesystem;
using platform::log::nslog;

namespace {

using Descriptor = platform::posix::FileDescriptor;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string describe(int error) { return std::error_code(error, std::generic_category()).message(); }

struct Item {
    std::string relative;  // below the user data folder, "/"-separated
    bool folder;
};

// Immutable items cannot be deleted, not even by root. Failures are of no interest: the deletion reports.
void clearImmutableFlag(int parent, const std::string& name, bool folder) {
    Descriptor fd(
        ::openat(parent, name.c_str(), (folder ? kFolderFlags : O_RDONLY | O_NOFOLLOW | O_CLOEXEC) | O_NONBLOCK));
    if (!fd) return;
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0 || !(flags & FS_IMMUTABLE_FL)) return;
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
}

std::vector<std::string> namesIn(int folder) {
    std::vector<std::string> names;
    int own = ::openat(folder, ".", kFolderFlags);
    if (own < 0) return names;
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        ::close(own);
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Everything below the folder, each folder before its contents; immutable flags cleared on the way.
void enumerate(int folder, const std::string& prefix, std::vector<Item>& items) {
    for (const std::string& name : namesIn(folder)) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        const bool isFolder = S_ISDIR(st.st_mode);
        // Special files are only deleted: opening a device or a pipe could have effects of its own.
        if (isFolder || S_ISREG(st.st_mode)) clearImmutableFlag(folder, name, isFolder);
        items.push_back({prefix + name, isFolder});
        if (!isFolder) continue;
        Descriptor child(::openat(folder, name.c_str(), kFolderFlags));
        if (child) enumerate(child.get(), prefix + name + "/", items);
    }
}

// Deletes one listed item, reaching it from the user data folder one folder at a time; 0 or the error.
int removeListed(int top, const Item& item) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t slash = item.relative.find('/', start);
        parts.push_back(item.relative.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    Descriptor current(::openat(top, ".", kFolderFlags));
    if (!current) return errno;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = ::openat(current.get(), parts[i].c_str(), kFolderFlags);
        if (next < 0) return errno;
        current.reset(next);
    }
    if (::unlinkat(current.get(), parts.back().c_str(), item.folder ? AT_REMOVEDIR : 0) != 0) return errno;
    return 0;
}

}  // namespace

void LibApiImpl::cleanUserAppData(const std::string& updateFilePath) {
    std::error_code ec;
    fs::path location = fs::absolute(updateFilePath, ec).lexically_normal();
    if (!location.has_filename() && location.has_parent_path() && location != location.root_path())
        location = location.parent_path();  // a trailing separator
    for (int i = 0; i < 3; ++i) location = location.parent_path();
    const std::string folder = (location / "Orvessa for Trisk").string();

    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        nslog("Folder does not exist at " + folder);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        nslog("Not emptying " + folder + ": it is a symbolic link");
        return;
    }
    Descriptor top(::open(folder.c_str(), kFolderFlags));
    if (!top) {
        nslog("Not emptying " + folder + ": " + describe(errno));
        return;
    }
    std::vector<Item> items;
    enumerate(top.get(), "", items);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const std::string path = folder + "/" + it->relative;
        if (int error = removeListed(top.get(), *it)) {
            nslog("Failed to delete " + path + ": " + describe(error));
        } else {
            nslog("Deleted: " + path);
        }
    }
}

}  // namespace selvane
