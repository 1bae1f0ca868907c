// Walking a folder tree as root while others may change it: the user data folder that an update empties,
// and the host application whose installers run as root. Nothing here follows a symbolic link: not the top
// folder, not one found inside it, and not one put in place of a subfolder between listing and use, since
// every folder is reached again from the top one component at a time with O_NOFOLLOW. For the same reason
// the walk holds a handful of descriptors at most, however deep the tree goes (a few hundred levels would
// otherwise exhaust a service's descriptors); the price is a walk whose time grows with the square of the
// depth.
//
// Stands in for the NSFileManager calls that enumerate, inspect and open what a folder holds
// (enumeratorAtPath:, attributesOfItemAtPath:) where a link must never be followed. A macOS build maps this
// to the same openat, fstatat and readdir calls (O_NOFOLLOW_ANY where a whole path must hold no link).
//
// Threading: no state of its own; each call works on its own descriptors, on the calling thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/FileDescriptor.h"

namespace platform::files {

struct TreeItem {
    std::string relative;  // below the top folder, "/"-separated
    struct stat status;    // of the item itself, as it was listed
};

// Opens the folder `relative` below `top` ("" is `top` again), one component at a time, never following a
// symbolic link; `top` may be a search-only (O_PATH) descriptor. An empty descriptor, with errno set, when that
// fails: ELOOP when a component is a symbolic link, whatever it points at.
posix::FileDescriptor openFolderBelow(int top, const std::string& relative);

// The names in `folder` but "." and "..", in byte order; false with errno set when it cannot be read whole.
bool namesIn(int folder, std::vector<std::string>& names);

// Called as an item is listed, with the descriptor of the folder that holds it and its name there.
using TreeItemFound = std::function<void(int folder, const std::string& name, const TreeItem& item)>;
// Called for a folder (its relative path, "" for the top) that could not be opened or read, with the error;
// its contents are left out.
using TreeFolderUnlisted = std::function<void(const std::string& relative, int error)>;

// Everything below the folder `top`, each folder before its contents and the names of one folder in byte
// order. An item that disappears between listing and its status is left out.
std::vector<TreeItem> listFolderTree(int top, const TreeItemFound& found, const TreeFolderUnlisted& unlisted);

// Why someone other than the user `owner` could change what the folder at `path` holds, or nullopt when
// nobody but that user (and root) can: the path is a symbolic link or no folder, or the folder is owned by
// another user or writable by group or others, or it cannot be read.
std::optional<std::string> whyOthersCanChangeFolder(const std::string& path, uid_t owner);
// As whyOthersCanChangeFolder, and the same for everything inside it: an item owned by another user or
// (symbolic links aside, whose own mode means nothing) writable by group or others, or a folder that cannot
// be read. The reason names the first such item.
std::optional<std::string> whyOthersCanChangeTree(const std::string& path, uid_t owner);

// As whyOthersCanChangeTree, and also what unpacking must never leave behind: a set-user-ID or
// set-group-ID item, a device node, a FIFO or a socket (one that a check opens could block it, too).
std::optional<std::string> whyUnpackedTreeIsUnsafe(const std::string& path, uid_t owner);

// The path in lexically normal form without a trailing separator, so that its parent is the folder that
// holds what it names ("/a/b/" -> "/a/b").
std::filesystem::path normalWithoutTrailingSeparator(const std::filesystem::path& path);

// Why someone other than `owner` could rename the item at `path` or put another in its place: the first
// folder, from the one that holds it up to `top` (inclusive), that whyOthersCanChangeFolder finds fault with.
std::optional<std::string> whyOthersCanReplace(const std::string& path, const std::string& top, uid_t owner);

}  // namespace platform::files
