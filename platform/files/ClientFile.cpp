/*
 * Opens a path a client named as a regular file without reading it, copies it through that same
 * descriptor under a size limit and a deadline, and removes a file only while it is still the one
 * identified. open keeps an O_PATH descriptor plus the identity and size that fstat gave; copyInto
 * reopens that descriptor through /proc/self/fd for reading; removeIfStillSame resolves the folder
 * without following links and compares identities before unlinking. Every refusal comes back as a
 * reason string rather than an exception.
 */
#include "platform/files/ClientFile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace platform::files {

namespace {

using posix::FileDescriptor;

// Turns an errno value into its text through the generic category.
std::string describe(int error) { return std::error_code(error, std::generic_category()).message(); }

// openat2 has no libc wrapper here, so it goes through syscall; the result is -1 with errno set on
// failure, ENOSYS on a kernel without it.
int openat2(int folder, const std::string& path, std::uint64_t flags, std::uint64_t resolve) {
    open_how how{};
    how.flags = flags;
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how));
}

// Names the kind of a file open refuses; symbolic links are handled before this, and any other
// kind reads as "no regular file".
std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

// write may take only part of the data, so it loops until all is written; EINTR is retried, and an
// error or a write of zero bytes ends the loop with false.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

foundation::Outcome<ClientFile> ClientFile::open(const std::string& path) {
    // O_PATH opens nothing for reading: a FIFO does not wait for a writer, a device driver is not called.
    FileDescriptor file(openat2(AT_FDCWD, path, O_PATH | O_NOFOLLOW | O_CLOEXEC, RESOLVE_NO_MAGICLINKS));
    // Without openat2 the plain open keeps O_PATH and O_NOFOLLOW but not the refusal of magic
    // links.
    if (!file && errno == ENOSYS) file.reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        // errno is saved before building strings that may change it.
        const int error = errno;
        // With O_PATH, O_NOFOLLOW opens a final link itself rather than failing (caught after
        // fstat), so ELOOP here comes from a loop of links or RESOLVE_NO_MAGICLINKS.
        if (error == ELOOP)
            return foundation::Outcome<ClientFile>::failure("it cannot be opened: a loop of links or a link of /proc is on the way to it");
        return foundation::Outcome<ClientFile>::failure("it cannot be opened: " + describe(error));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return foundation::Outcome<ClientFile>::failure("it cannot be examined: " + describe(errno));
    // Reached when the last component is a symbolic link, which O_PATH opened as itself.
    if (S_ISLNK(status.st_mode)) return foundation::Outcome<ClientFile>::failure("it is a symbolic link");
    if (!S_ISREG(status.st_mode)) return foundation::Outcome<ClientFile>::failure("it is not a regular file but " + kindOf(status.st_mode));
    // The size is taken now; copyInto checks it before reading anything.
    return ClientFile(std::move(file), posix::identityOf(status), static_cast<std::uint64_t>(status.st_size));
}

std::optional<std::string> ClientFile::copyInto(int folder, const std::string& name, std::uint64_t limit,
                                                std::chrono::steady_clock::time_point deadline) const {
    // An early refusal by the recorded size; the file may still grow, so the copy counts again
    // while reading.
    if (size_ > limit) return "it is larger than " + std::to_string(limit) + " bytes";
    // Reopened through the descriptor, so it is the file examined whatever took its path since. Non-blocking,
    // so that a lease its owner holds on it refuses the open rather than holding it for the lease's time.
    FileDescriptor input(::open(("/proc/self/fd/" + std::to_string(path_.get())).c_str(),
                                O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!input) return "it cannot be opened for reading: " + describe(errno);
    // O_EXCL never reuses an existing file, and O_NOFOLLOW makes a link at `name` fail.
    FileDescriptor output(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output) return "the copy cannot be created: " + describe(errno);
    // Closes the output before unlinking, so a partial copy is removed, then hands back the
    // reason.
    auto fail = [&](std::string why) -> std::optional<std::string> {
        output.reset();
        ::unlinkat(folder, name.c_str(), 0);
        return why;
    };
    std::vector<char> buffer(1 << 20);
    std::uint64_t copied = 0;
    for (;;) {
        // The deadline is checked once per loop, before each read.
        if (std::chrono::steady_clock::now() > deadline) return fail("it was not read in time");
        ssize_t n = ::read(input.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("it cannot be read: " + describe(errno));
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
        // Counting what was actually read catches growth after open: a limit of 100 with 90 bytes
        // at open, but 120 read, is refused.
        if (copied > limit) return fail("it is larger than " + std::to_string(limit) + " bytes");
        if (!writeAll(output.get(), buffer.data(), static_cast<size_t>(n)))
            return fail("the copy cannot be written: " + describe(errno));
    }
    // close's result is checked because a write error may surface only there; a failure also
    // removes the copy.
    if (output.close() != 0) return fail("the copy cannot be written: " + describe(errno));
    return std::nullopt;
}

std::optional<std::string> removeIfStillSame(const std::string& path, const posix::FileIdentity& identity) {
    const std::filesystem::path given(path);
    // A path such as "a/" has an empty file name and is refused.
    const std::string name = given.filename().string();
    if (name.empty() || name == "." || name == "..") return std::string("it names no file");
    // A bare name such as "file" has its folder taken as ".".
    const std::string parent = given.has_parent_path() ? given.parent_path().string() : std::string(".");
    // RESOLVE_NO_SYMLINKS refuses a link anywhere in the folder's path with ELOOP.
    FileDescriptor folder(openat2(AT_FDCWD, parent, O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_SYMLINKS));
    if (!folder) {
        const int error = errno;
        if (error == ELOOP) return std::string("a symbolic link is on the way to it");
        // No fallback without openat2: the removal is refused rather than made through links.
        if (error == ENOSYS) return std::string("its folder cannot be opened without following links here");
        return "its folder cannot be opened: " + describe(error);
    }
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW examines a link at `name` as itself, so its identity cannot match the
    // file that was read.
    if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return "it is no longer there: " + describe(errno);
    if (posix::identityOf(status) != identity) return std::string("it is no longer the file that was read");
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return "it cannot be removed: " + describe(errno);
    return std::nullopt;
}

}  // namespace platform::files
