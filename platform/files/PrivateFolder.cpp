/*
 * Claims a folder that the caller has just made: the folder is opened by descriptor without
 * following a link. Its owner and emptiness are checked, and its new mode set, all through that
 * descriptor, so a folder swapped in at the path after the open is never the one judged or
 * changed.
 */
#include "platform/files/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files/FolderTree.h"

namespace platform::files {

namespace {

std::string describe(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

foundation::Outcome<posix::FileDescriptor> claimFreshFolder(const std::string& path, uid_t owner) {
    using Result = foundation::Outcome<posix::FileDescriptor>;
    posix::FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        const int error = errno;
        // O_NOFOLLOW gives ELOOP for a link and O_DIRECTORY gives ENOTDIR for a file, hence one
        // reason for both.
        if (error == ELOOP || error == ENOTDIR) return Result::failure(path + " is no folder (a link or a file)");
        return Result::failure(path + " cannot be opened: " + describe(error));
    }
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) return Result::failure(path + " cannot be examined: " + describe(errno));
    if (status.st_uid != owner) return Result::failure(path + " belongs to user " + std::to_string(status.st_uid));
    std::vector<std::string> names;
    // namesIn drops "." and "..", so any name left means something was put there by someone else.
    if (!namesIn(folder.get(), names)) return Result::failure(path + " cannot be listed: " + describe(errno));
    if (!names.empty()) return Result::failure(path + " is not empty");
    // fchmod acts on the opened folder, so mode 700 lands on the folder that was checked.
    if (::fchmod(folder.get(), S_IRWXU) != 0) return Result::failure(path + " cannot be made private: " + describe(errno));
    return folder;
}

}  // namespace platform::files
