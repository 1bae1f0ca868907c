/*
 * Implements the header's ownership rules. It screens owner application names, and it tests
 * folders and regular files with lstat, so a symbolic link at the last component is judged as the
 * link itself. It also binds the file layer's replace check to the effective user and the
 * installation's system root. claimPrivateFolder runs that replace check before it claims a
 * folder, so the folder is refused before it is opened if a folder above it could be swapped.
 */
#include "kestrane/Sources/selvane/OwnershipRules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/installation/InstallationSettings.h"

namespace selvane {

namespace {

// Turns an errno value into the message text of the generic error category, for the reasons
// returned below.
std::string describe(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// An absent optional fails the first test, so the dereferences after it never touch an empty
// value.
bool isAcceptedOwnerApplicationName(const std::optional<std::string>& name) {
    // A NUL byte would end the path at the file-system calls, which would then see a shorter, other name.
    return name && !name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos &&
           name->find('\0') == std::string::npos;
}

// This is the effective user ID, not the real one, so the owner being checked is the user whose
// rights the process acts with.
uid_t serviceUser() { return ::geteuid(); }

std::optional<std::string> whyNotAFolder(const std::string& path) {
    struct stat status {};
    // This is lstat, not stat, so a link at the last component is reported as itself rather than
    // followed, and that is what lets the next test see it.
    if (::lstat(path.c_str(), &status) != 0) return path + " cannot be read: " + describe(errno);
    if (S_ISLNK(status.st_mode)) return path + " is a symbolic link";
    if (!S_ISDIR(status.st_mode)) return path + " is not a folder";
    return std::nullopt;
}

bool isRegularFileNotLink(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<std::string> whyOthersCanReplaceBelowSystemRoot(const std::string& path) {
    return whyOthersCanReplace(path, platform::installation::settings().systemRoot, serviceUser());
}

platform::foundation::Outcome<platform::posix::FileDescriptor> claimPrivateFolder(const std::string& path) {
    // The replace check comes first. The folder is claimed for the service's user only when no
    // folder up to the system root could be swapped.
    if (auto why = whyOthersCanReplaceBelowSystemRoot(path))
        return platform::foundation::Outcome<platform::posix::FileDescriptor>::failure(*why);
    return platform::files::claimFreshFolder(path, serviceUser());
}

platform::foundation::Outcome<platform::files::ClientFile> openClientFile(const std::string& path) {
    return platform::files::ClientFile::open(path);
}

std::optional<std::string> removeClientFileIfStillSame(const std::string& path,
                                                       const platform::files::ClientFile& file) {
    // The comparison is against the identity taken when the client file was opened, so a path
    // re-pointed since then is left alone and the reason is returned.
    return platform::files::removeIfStillSame(path, file.identity());
}

}  // namespace selvane
