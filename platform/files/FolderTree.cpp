/*
 * Walks and judges folder trees without following symbolic links. openFolderBelow reaches any
 * folder from the top descriptor one component at a time, and namesIn reads a folder's names into
 * a sorted list. listFolderTree combines the two in a depth-first walk whose only growing state is
 * a stack of items that are listed but not yet visited; each folder is reopened from the top when
 * its turn comes. The why* functions open the top with openOwnFolder and turn the first item that
 * fails an ownership, mode or type check into a one-line reason. whyOthersCanReplace instead
 * checks each folder from an item's parent up to a given top.
 */
#include "platform/files/FolderTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <system_error>

namespace platform::files {

namespace {

using Descriptor = posix::FileDescriptor;

// Flags for a folder whose names are read: opening fails if the last component is a symbolic link,
// and the descriptor is not inherited across exec.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Flags for a folder that is only passed through: O_PATH needs no read permission on it and gives
// a descriptor that serves only as the base of the next openat.
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Text of an errno value, such as "No such file or directory" for ENOENT, for the reasons returned
// below.
std::string describe(int error) { return std::error_code(error, std::generic_category()).message(); }

// Judges an item found in an unpacked tree by its type and its set-ID bits; a symbolic link is
// exempt from the mode check, since its own bits are not used.
std::optional<std::string> whatMustNotBeUnpacked(const std::string& where, const struct stat& status) {
    if (S_ISBLK(status.st_mode) || S_ISCHR(status.st_mode)) return where + " is a device node";
    if (S_ISFIFO(status.st_mode)) return where + " is a FIFO";
    if (S_ISSOCK(status.st_mode)) return where + " is a socket";
    if (!S_ISLNK(status.st_mode) && (status.st_mode & (S_ISUID | S_ISGID)) != 0)
        return where + " is set-user-ID or set-group-ID";
    return std::nullopt;
}

// Ownership is checked before mode, so an item that is both foreign and group-writable is reported
// as foreign; symbolic links are judged by owner only.
std::optional<std::string> whyOthersCanChangeItem(const std::string& where, const struct stat& status, uid_t owner) {
    if (status.st_uid != owner) return where + " is owned by user " + std::to_string(status.st_uid);
    if (!S_ISLNK(status.st_mode) && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return where + " is writable by group or others";
    return std::nullopt;
}

// The folder at `path`, opened without following a link, when nobody but `owner` can change what it holds;
// else why not.
std::optional<std::string> openOwnFolder(const std::string& path, uid_t owner, Descriptor& folder) {
    auto unreadable = [&path](int error) { return path + " cannot be read: " + describe(error); };
    struct stat status {};
    // lstat lets a link or a non-folder at the path get its own reason, instead of an errno text
    // from open.
    if (::lstat(path.c_str(), &status) != 0) return unreadable(errno);
    if (S_ISLNK(status.st_mode)) return path + " is a symbolic link";
    if (!S_ISDIR(status.st_mode)) return path + " is not a folder";
    // The caller keeps `folder`: once no reason is returned, whyTreeFails walks the tree through
    // it.
    folder.reset(::open(path.c_str(), kFolderFlags));
    // The folder that was opened is the one judged, whatever took the path's place since the lstat.
    if (!folder || ::fstat(folder.get(), &status) != 0) return unreadable(errno);
    return whyOthersCanChangeItem(path, status, owner);
}

}  // namespace

// Reads through a new descriptor opened on "." of `folder`, because fdopendir takes over the
// descriptor it is given and closedir closes it; `folder` itself, even a search-only one, stays
// open and unmoved. Names are appended to whatever `names` already holds, and the whole vector is
// then sorted.
bool namesIn(int folder, std::vector<std::string>& names) {
    int own = ::openat(folder, ".", kFolderFlags);
    if (own < 0) return false;
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        // fdopendir does not close the descriptor on failure, so it is closed here; errno is kept
        // across close so that the caller sees the fdopendir error.
        int error = errno;
        ::close(own);
        errno = error;
        return false;
    }
    // readdir returns null both at the end and on error; resetting errno to 0 before each call
    // tells the two apart.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    errno = error;
    if (error != 0) return false;
    // std::string compares chars as unsigned, so this is byte order: "B" (0x42) sorts before "a"
    // (0x61).
    std::sort(names.begin(), names.end());
    return true;
}


// Even for an empty `relative` the result is a new readable descriptor on `top`, opened through
// "." and never `top` itself, so the caller may close it freely and `top` may be search-only. Each
// component replaces the previous descriptor, so at most two are open at once besides `top`.
Descriptor openFolderBelow(int top, const std::string& relative) {
    Descriptor current(::openat(top, ".", kFolderFlags));
    if (!current || relative.empty()) return current;
    for (size_t start = 0;;) {
        const size_t slash = relative.find('/', start);
        // For "a/b": start 0 and slash 1 give "a"; then start 2 and slash npos give "b", which is
        // opened with kFolderFlags. An empty component, as in "a//b" or a trailing "/", reaches
        // openat as "" and fails with ENOENT.
        const std::string part = relative.substr(start, slash == std::string::npos ? slash : slash - start);
        // A folder on the way only needs to be searched, as it would for a lookup by path.
        int next = ::openat(current.get(), part.c_str(), slash == std::string::npos ? kFolderFlags : kPassFlags);
        if (next < 0) {
            int error = errno;
            // The kernel answers ENOTDIR for a link opened this way, the same as for a file in the way.
            struct stat status {};
            // fstatat tells a link from a file, so "link" and "link/b" end in ELOOP, while "file"
            // and "file/x" keep ENOTDIR.
            if ((error == ENOTDIR || error == ELOOP) &&
                ::fstatat(current.get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
                error = ELOOP;
            // errno is saved before closing and set again afterwards, since close may change it.
            current.reset();
            errno = error;
            return Descriptor();
        }
        current.reset(next);
        if (slash == std::string::npos) return current;
        start = slash + 1;
    }
}

// Visits in preorder by keeping a stack, not by recursion: each listed folder pushes its children
// in reverse, so the smallest name is popped first. Each folder is reopened by openFolderBelow
// when it is popped, so a folder replaced by a link after listing fails with ELOOP and goes to
// `unlisted` instead of being entered. The descriptor given to `found` is valid only during that
// call.
std::vector<TreeItem> listFolderTree(int top, const TreeItemFound& found, const TreeFolderUnlisted& unlisted) {
    std::vector<TreeItem> items;
    // Listed and not yet taken, the next one at the back; only this list grows with the tree, no descriptor.
    std::vector<TreeItem> pending;
    auto list = [&](const std::string& relative) {
        Descriptor folder = openFolderBelow(top, relative);
        std::vector<std::string> names;
        if (!folder || !namesIn(folder.get(), names)) {
            if (unlisted) unlisted(relative, errno);
            return;
        }
        // The top's children get bare names; deeper items get names such as "a/b".
        const std::string prefix = relative.empty() ? std::string() : relative + "/";
        std::vector<TreeItem> children;
        for (const std::string& name : names) {
            TreeItem item{prefix + name, {}};
            // AT_SYMLINK_NOFOLLOW gives a link's own status, so a link to a folder is recorded as
            // a link and is never listed.
            if (::fstatat(folder.get(), name.c_str(), &item.status, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
            if (found) found(folder.get(), name, item);
            children.push_back(std::move(item));
        }
        // For a top holding a, file and link, pending becomes [link, file, a]. a is popped first,
        // and its children b and link land above file, which gives a, a/b, a/b/file, a/link, file,
        // link.
        pending.insert(pending.end(), std::make_move_iterator(children.rbegin()),
                       std::make_move_iterator(children.rend()));
    };
    list("");
    while (!pending.empty()) {
        items.push_back(std::move(pending.back()));
        pending.pop_back();
        // The status used here is the one taken at listing, not read again.
        if (S_ISDIR(items.back().status.st_mode)) list(items.back().relative);
    }
    return items;
}

// The descriptor that openOwnFolder fills is closed on return; only the reason is kept.
std::optional<std::string> whyOthersCanChangeFolder(const std::string& path, uid_t owner) {
    Descriptor folder;
    return openOwnFolder(path, owner, folder);
}

namespace {

// openOwnFolder judges the top, and the callbacks judge each item below it; only the first reason
// is kept, and the walk still runs to its end after one is found. With `unpacked` set, the type
// and set-ID check comes first for each item, so a foreign FIFO is reported as a FIFO.
std::optional<std::string> whyTreeFails(const std::string& path, uid_t owner, bool unpacked) {
    Descriptor top;
    if (auto why = openOwnFolder(path, owner, top)) return why;
    std::optional<std::string> first;
    listFolderTree(
        top.get(),
        [&](int, const std::string&, const TreeItem& item) {
            const std::string where = path + "/" + item.relative;
            if (!first && unpacked) first = whatMustNotBeUnpacked(where, item.status);
            if (!first) first = whyOthersCanChangeItem(where, item.status, owner);
        },
        [&](const std::string& relative, int error) {
            // A folder that cannot be read counts as a fault, since its contents could not be
            // checked; "" names the top itself.
            if (!first)
                first = (relative.empty() ? path : path + "/" + relative) + " cannot be read: " + describe(error);
        });
    return first;
}

}  // namespace

std::optional<std::string> whyOthersCanChangeTree(const std::string& path, uid_t owner) {
    return whyTreeFails(path, owner, false);
}

std::optional<std::string> whyUnpackedTreeIsUnsafe(const std::string& path, uid_t owner) {
    return whyTreeFails(path, owner, true);
}

// "/a/b/" normalizes to "/a/b/" with an empty filename and becomes "/a/b". "/" has no filename but
// is its own root, so it stays; "" has no parent, so it stays empty.
std::filesystem::path normalWithoutTrailingSeparator(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

// The folders above an item decide who can rename or replace it, so the check starts at its
// parent, not at the item. For the path top/a/b/file it checks top/a/b, top/a and top, and stops
// at the first reason. The comparison with `top` is lexical, so when `top` is not an ancestor of
// `path` the climb goes on to the root.
std::optional<std::string> whyOthersCanReplace(const std::string& path, const std::string& top, uid_t owner) {
    const std::filesystem::path last = normalWithoutTrailingSeparator(top);
    for (std::filesystem::path folder = normalWithoutTrailingSeparator(path).parent_path();;
         folder = folder.parent_path()) {
        if (auto why = whyOthersCanChangeFolder(folder.string(), owner)) return why;
        if (folder == last || folder == folder.root_path() || folder.empty()) return std::nullopt;
    }
}

}  // namespace platform::files
