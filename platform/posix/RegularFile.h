// Reads a whole regular file, or says why it cannot, without ever blocking on what stands at the path: it
// is opened without waiting (a FIFO would wait for a writer) and anything but a regular file (a FIFO, a
// device, a folder, a socket) is refused before a byte is read. Never throws but for memory; safe on any
// thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "platform/posix/FileDescriptor.h"

namespace platform::posix {

struct FileContents {
    std::optional<std::string> bytes;  // none when the file cannot be used
    int error = 0;                     // the errno value of a failed call (ENOENT: nothing there), else 0
    std::string problem;               // why there are no bytes: "it does not exist", "it is a folder", ...
};

inline FileContents readRegularFile(const std::string& path) {
    FileContents out;
    auto failed = [&](const char* step, int error) {
        out.error = error;
        out.problem = error == ENOENT ? std::string("it does not exist")
                                      : std::string(step) + ": " + std::error_code(error, std::system_category()).message();
        return out;
    };
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return failed("it cannot be opened", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed("it cannot be examined", errno);
    if (!S_ISREG(st.st_mode)) {
        out.problem = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
        return out;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed("it cannot be read", errno);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    out.bytes = std::move(bytes);
    return out;
}

}  // namespace platform::posix
