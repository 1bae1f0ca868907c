// Emptying the host's user data folder after a disk-image update. The folder lies in the user's own part
// of the file system while this runs as root, so the walk never follows a symbolic link: not one on the
// folder's path, not the folder itself, not one found inside it, and not one put in place of a subfolder
// between listing and removal;
// and it holds a few descriptors at most, however deep the user nests folders (platform/files/FolderTree.h).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kestrane/Sources/selvane/LibApiImpl.h"
#include "kestrane/Sources/util/ApplicationPaths.h"
#include "platform/files/FolderTree.h"
#include "platform/log/Log.h"
#include "platform/posix/FileDescriptor.h"

namespace selvane {

namespace fs = std::filesystem;
using platform::log::nslog;

namespace {

using Descriptor = platform::posix::FileDescriptor;
using platform::files::TreeItem;
using platform::files::openFolderBelow;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string describe(int error) { return std::error_code(error, std::generic_category()).message(); }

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

// Deletes one listed item, reaching its folder from the user data folder again; 0 or the error.
int removeListed(int top, const TreeItem& item) {
    const size_t slash = item.relative.rfind('/');
    Descriptor parent =
        openFolderBelow(top, slash == std::string::npos ? std::string() : item.relative.substr(0, slash));
    if (!parent) return errno;
    const std::string name = slash == std::string::npos ? item.relative : item.relative.substr(slash + 1);
    if (::unlinkat(parent.get(), name.c_str(), S_ISDIR(item.status.st_mode) ? AT_REMOVEDIR : 0) != 0) return errno;
    return 0;
}

}  // namespace

void LibApiImpl::cleanUserAppData(const std::string& updateFilePath) {
    const std::string folder = kestrane::util::userAppDataPath(updateFilePath);
    const fs::path location = fs::path(folder).parent_path();

    // Every component from the root down is opened without following a link: a link anywhere on the way could
    // lead to another user's data folder of the same name.
    Descriptor root(::open(location.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    Descriptor parent = root ? openFolderBelow(root.get(), location.relative_path().string()) : Descriptor();
    // A file in place of a folder on the way leaves no folder there; in place of the folder itself it is refused.
    const bool onTheWay = !parent;
    Descriptor top = parent ? openFolderBelow(parent.get(), fs::path(folder).filename().string()) : Descriptor();
    if (!top) {
        const int error = errno;
        if (error == ENOENT || (onTheWay && error == ENOTDIR)) {
            nslog("Folder does not exist at " + folder);
        } else {
            nslog("Not emptying " + folder + ": " + (error == ELOOP ? "it is a symbolic link" : describe(error)));
        }
        return;
    }
    // Special files are only deleted: opening a device or a pipe could have effects of its own. A folder that
    // cannot be listed keeps its contents, and its own deletion reports it.
    std::vector<TreeItem> items = platform::files::listFolderTree(
        top.get(),
        [](int parent, const std::string& name, const TreeItem& item) {
            const bool isFolder = S_ISDIR(item.status.st_mode);
            if (isFolder || S_ISREG(item.status.st_mode)) clearImmutableFlag(parent, name, isFolder);
        },
        nullptr);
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
