/*
 * Takes the process out of the machine's mount namespace and mounts size-limited tmpfs folders
 * that tests can fill to the last byte. A single held reason starts as not-in-a-namespace, is
 * replaced by the cause of any failure, and is cleared only once unshare and the private remount
 * both succeed. SmallFileSystem refuses to mount while a reason is held.
 */
#include "platform/testing/MountNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace platform::testing {

namespace {

std::optional<std::string>& unavailable() {
    // Built on first use; this default stays when the main never called enterOwnMountNamespace.
    static std::optional<std::string> why = std::string("the test binary was not started in a mount namespace");
    return why;
}

const char* const kFiller = "filler";

}  // namespace

void enterOwnMountNamespace() {
    if (::geteuid() != 0) {
        unavailable() = "the test does not run as root, so it cannot have a mount namespace of its own";
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        unavailable() = std::string("cannot make a mount namespace: ") + std::strerror(errno);
        return;
    }
    // Without this a mount below a shared mount would still reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        unavailable() = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return;
    }
    unavailable().reset();
}

const std::optional<std::string>& mountNamespaceUnavailable() { return unavailable(); }

SmallFileSystem::SmallFileSystem(std::size_t bytes) {
    if (mountNamespaceUnavailable()) throw std::runtime_error("no mount namespace: " + *mountNamespaceUnavailable());
    // For bytes = 65536 the options read size=65536,mode=0755.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("vx-small-fs", path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        throw std::runtime_error("cannot mount a tmpfs on " + path() + ": " + std::strerror(errno));
    mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
    // MNT_DETACH detaches even while a file there is still open; folder_ is destroyed only after
    // this body runs.
    if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
}

void SmallFileSystem::fill() {
    int fd = ::open((folder_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the filler: " + std::string(std::strerror(errno)));
    char block[4096] = {};
    for (;;) {
        ssize_t n = ::write(fd, block, sizeof block);
        // EINTR retries the same block; any other error or a zero-byte write ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // ENOSPC: full
    }
    // Partial blocks too, so that not even one byte is left.
    while (::write(fd, block, 1) == 1) {
    }
    ::close(fd);
}

void SmallFileSystem::makeRoom() { ::unlink((folder_ / kFiller).c_str()); }

}  // namespace platform::testing
