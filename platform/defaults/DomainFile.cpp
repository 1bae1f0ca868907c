#include "platform/defaults/DomainFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <ctime>
#include <system_error>

#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/posix/FileDescriptor.h"

namespace platform::defaults {

namespace {

std::string errorText(int error) { return std::error_code(error, std::system_category()).message(); }

using Descriptor = platform::posix::FileDescriptor;

// 0 or an errno value.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int syncFolder(const std::string& folder) {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;  // EINVAL: a file system without folder sync
    return 0;
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates the folder and the missing folders above it; each new entry is synced into its parent so that
// the file written next cannot be lost with a folder that was never recorded. 0 or an errno value.
int makeFolder(const std::string& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    std::string parent = parentOf(folder);
    if (parent != folder) {
        if (int e = makeFolder(parent)) return e;
    }
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    return syncFolder(parent);
}

std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
    return buf;
}

// Moves without ever replacing what is at `to`. 0 or an errno value.
int moveWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that flag: a hard link fails on an existing name, as wanted.
    if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0 ? 0 : errno;
    if (errno != EPERM) return errno;
    // Folders cannot be linked: check, then rename.
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool nameIsUsable(const std::string& domain) {
    return !domain.empty() && domain != "." && domain != ".." && domain.find('/') == std::string::npos &&
           domain.find('\0') == std::string::npos;
}

std::atomic<unsigned long> temporarySerial{0};

}  // namespace

std::string encodeValues(const Values& values) {
    json::Value object = json::Value::object();
    for (const auto& [key, value] : values) object[key] = value;
    return json::write(object);
}

foundation::Outcome<Values> decodeValues(std::string_view text) {
    // The parser takes a NUL byte for the end of its input, which would pass a file with a zeroed or
    // garbage tail; no JSON text holds one.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        return foundation::Outcome<Values>::failure("not JSON: a NUL byte at offset " + std::to_string(nul));
    }
    std::string parseError;
    auto root = json::parse(text, &parseError);
    if (!root) {
        return foundation::Outcome<Values>::failure("not JSON: " + parseError);
    }
    if (!root->is_object()) {
        return foundation::Outcome<Values>::failure("not a JSON object");
    }
    Values values;
    for (const auto& [key, value] : root->items()) {
        if (!value.is_string()) {
            return foundation::Outcome<Values>::failure("the value of key \"" + key + "\" is not a text");
        }
        values.emplace(key, value.get<std::string>());
    }
    return values;
}

DomainFile::DomainFile(std::string folder, const std::string& domain)
    : folder_(std::move(folder)), name_(domain + ".json") {
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
    if (folder_.empty() || !nameIsUsable(domain)) {
        log::nslog("The defaults domain \"" + domain + "\" in the folder \"" + folder_ +
                   "\" names no usable file; its values stay in memory only");
        writable_ = false;
        return;
    }
    path_ = folder_ == "/" ? "/" + name_ : folder_ + "/" + name_;
}

Values DomainFile::load() {
    if (!writable_) return {};
    removeLeftTemporaries();

    // Non-blocking, so that a pipe in the file's place cannot stall the start.
    Descriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // No file, or no folder at all: nothing stored yet.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        keepAside("cannot be opened: " + errorText(errno));
        return {};
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        keepAside("cannot be read: " + errorText(errno));
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        keepAside("not a regular file");
        return {};
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            keepAside("cannot be read: " + errorText(errno));
            return {};
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    auto values = decodeValues(text);
    if (!values) {
        keepAside(values.error());
        return {};
    }
    return *values;
}

void DomainFile::keepAside(const std::string& why) {
    std::string base = path_ + ".damaged-" + utcStamp();
    int error = 0;
    std::string aside;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        error = moveWithoutReplacing(path_, aside);
        if (error != EEXIST) break;
    }
    if (error == 0) {
        syncFolder(folder_);
        log::nslog("The settings file " + path_ + " cannot be used (" + why + "). Kept it aside as " + aside +
                   " and starting with no values");
        return;
    }
    writable_ = false;
    log::nslog("The settings file " + path_ + " cannot be used (" + why + "). It cannot be kept aside (" +
               errorText(error) + "), so it is left untouched and values stay in memory only");
}

void DomainFile::removeLeftTemporaries() {
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir) return;
    const std::string prefix = name_ + ".tmp-";
    const pid_t self = ::getpid();
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = name.substr(prefix.size());
        pid_t pid = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (ec != std::errc() || pid <= 0 || pid == self) continue;
        // Only a writer that is gone left it for good; a live one is about to rename it.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

bool DomainFile::write(std::string_view contents) {
    if (!writable_) return false;
    auto fail = [&](const std::string& step, int error) {
        log::nslog("Could not write the settings file " + path_ + ": " + step + ": " + errorText(error));
        return false;
    };
    if (int e = makeFolder(folder_)) return fail("cannot create the folder " + folder_, e);

    // Unique per process and write, so that two writers never share a temporary file.
    std::string temporary = path_ + ".tmp-" + std::to_string(::getpid()) + "-" +
                            std::to_string(temporarySerial.fetch_add(1));
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail("cannot create " + temporary, errno);
    auto failAndRemove = [&](const std::string& step, int error) {
        ::unlink(temporary.c_str());
        return fail(step, error);
    };
    if (int e = writeAll(fd.get(), contents)) return failAndRemove("cannot write " + temporary, e);
    if (::fsync(fd.get()) != 0) return failAndRemove("cannot sync " + temporary, errno);
    if (fd.close() != 0) return failAndRemove("cannot close " + temporary, errno);
    if (::rename(temporary.c_str(), path_.c_str()) != 0) return failAndRemove("cannot replace the file", errno);
    if (int e = syncFolder(folder_)) return fail("cannot sync the folder " + folder_, e);
    return true;
}

}  // namespace platform::defaults
