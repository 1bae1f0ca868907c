// Who must own what before the extension, which runs as root, acts on a path. Its clients are local users
// who may own files next to anything it touches, so every check the command handler makes on the file
// system is one of these; nothing else in the handler judges ownership on its own. The rules:
//
//  1. An owner application name roots installation paths: it is used only when it is not empty, not "." or
//     "..", and holds no "/" and no NUL byte; any other name counts as absent.
//  2. An item is the service's when it belongs to the user the service runs as and is not writable by group
//     or others (a symbolic link's own mode means nothing, so only its owner counts).
//  3. A folder is the service's when it is no symbolic link, is a folder, and is the service's by rule 2,
//     judged on the folder actually opened (without following a link), not on what the path named before.
//  4. A tree is the service's when its folder is, by rule 3, and so is every item inside it, links not
//     followed; a folder that cannot be read fails.
//  5. Nobody else may put another item in place of one: every folder above it, up to and including the
//     installation's system root, is the service's by rule 3 (whoever may rename a folder on the way could
//     swap what lies below).
//  6. What an update unpacks is a tree of the service's (rule 4) that also holds no set-user-ID or
//     set-group-ID item, no device node, no FIFO and no socket.
//  7. The update's temporary folder is private: right after the service made it, it must be an empty folder
//     of the service's own, with rule 5 holding for it; it is then made 700, so nobody else reaches what is
//     unpacked there before the checks.
//  8. A file a client names is opened once, without following a link at its last component or one of /proc
//     on the way, and only when it is a regular file; everything after reads that descriptor. It is removed
//     only while its path, reached without following any link, still leads to that same file.
//  9. The installed host application is trusted (its installers run as root, its uninstall monitor is
//     loaded, its browser extension copied) only while it is a tree of the service's (rule 4) that nobody
//     else can replace (rule 5), and it then passes the signature assessment.
// 10. The browser extension is copied only as a regular file (no link) and only into browser folders that
//     are the service's (rule 3), with whatever waits at the two file names removed first.
// 11. The user data folder that an update empties lies in the client's own part of the file system: it is
//     walked and emptied without following any link (UserAppData.cpp, platform/files/FolderTree.h).
//
// The service's user is the effective user of the process. The walks, the folder checks, the private folder
// and the client file are the file layer's (platform/files); this header decides which of them guards what.
// Every function keeps no state and works on its own descriptors, on the calling thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/files/ClientFile.h"
#include "platform/files/FolderTree.h"
#include "platform/files/PrivateFolder.h"

namespace selvane {

// Rule 1.
bool isAcceptedOwnerApplicationName(const std::optional<std::string>& name);

// The user the service runs as: the owner that rules 2 to 7 ask for.
uid_t serviceUser();

// Rule 3 without the owner: why the path is a symbolic link or no folder, or cannot be read.
std::optional<std::string> whyNotAFolder(const std::string& path);
// Whether the path names a regular file itself, not through a symbolic link (rule 10).
bool isRegularFileNotLink(const std::string& path);

// Rules 3 to 6, each judged without following a link (platform/files/FolderTree.h): why someone other
// than `owner` could change the folder (rule 3), the tree (rule 4), or a folder from the one that holds
// `path` up to `top` (rule 5), or what an update unpacked is unsafe (rule 6); the reason names the first item
// at fault.
using platform::files::whyOthersCanChangeFolder;
using platform::files::whyOthersCanChangeTree;
using platform::files::whyOthersCanReplace;
using platform::files::whyUnpackedTreeIsUnsafe;

// Rule 5 up to the installation's system root, for the service's user.
std::optional<std::string> whyOthersCanReplaceBelowSystemRoot(const std::string& path);

// Rule 7: the temporary folder at `path`, just created by the service, opened and made 700; refused, with
// why, when someone else could replace it or it is not an empty folder of the service's.
platform::foundation::Outcome<platform::posix::FileDescriptor> claimPrivateFolder(const std::string& path);

// Rule 8: the file a client named, opened once (platform/files/ClientFile.h).
platform::foundation::Outcome<platform::files::ClientFile> openClientFile(const std::string& path);
// Rule 8: removes the client's file while its path still leads to `file`; nullopt when removed, else why not.
std::optional<std::string> removeClientFileIfStillSame(const std::string& path,
                                                       const platform::files::ClientFile& file);

}  // namespace selvane
