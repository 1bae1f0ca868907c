#include "platform/files/PrivateFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform::files {

namespace {

std::string describe(int error) { return std::error_code(error, std::generic_category()).message(); }

// Whether the folder holds nothing but "." and ".."; false with errno set when it cannot be read.
bool isEmpty(int folder, bool& empty) {
    int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return false;
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        int error = errno;
        ::close(own);
        errno = error;
        return false;
    }
    empty = true;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    int error = errno;
    ::closedir(dir);
    errno = error;
    return error == 0;
}

}  // namespace

foundation::Outcome<posix::FileDescriptor> claimFreshFolder(const std::string& path, uid_t owner) {
    using Result = foundation::Outcome<posix::FileDescriptor>;
    posix::FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) return Result::failure(path + " is no folder (a link or a file)");
        return Result::failure(path + " cannot be opened: " + describe(error));
    }
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) return Result::failure(path + " cannot be examined: " + describe(errno));
    if (status.st_uid != owner) return Result::failure(path + " belongs to user " + std::to_string(status.st_uid));
    bool empty = false;
    if (!isEmpty(folder.get(), empty)) return Result::failure(path + " cannot be listed: " + describe(errno));
    if (!empty) return Result::failure(path + " is not empty");
    if (::fchmod(folder.get(), S_IRWXU) != 0) return Result::failure(path + " cannot be made private: " + describe(errno));
    return folder;
}

}  // namespace platform::files
