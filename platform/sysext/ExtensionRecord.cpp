/*
 * Keeps each extension's state as string values in one domain file, under keys
 * "<identifier>.<field>" such as "<id>.approved", "<id>.awaiting.pid" and
 * "<id>.installed.bundlePath". Reads go through read() and changes through change(); both take
 * RecordLock first. change loads all values, applies an edit lambda and writes the whole set back,
 * so edits of other identifiers survive. Each setter checks the identifier with usable() before it
 * touches the file. awaitingApproval also drops entries whose process no longer runs the recorded
 * executable, by asking detail::runs.
 */
#include "platform/sysext/ExtensionRecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <functional>

#include "platform/defaults/DomainFile.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/sysext/ExtensionService.h"

namespace platform::sysext {

namespace {

constexpr const char* kDomain = "vx.systemextensions";

using Values = defaults::Values;

// Holds the record's advisory lock for one read or read-modify-write.
class RecordLock {
public:
    // The folder is created so that the lock file can be made on first use; a failure here is
    // ignored, since the open below then fails and is reported.
    explicit RecordLock(const std::string& recordPath) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(recordPath).parent_path(), ec);
        fd_ = posix::FileDescriptor(
            ::open((recordPath + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
        struct stat st{};
        if (fd_.get() < 0 || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            log::nslog("sysext: cannot lock the extension record " + recordPath);
            fd_.reset();
            return;
        }
        // flock waits until every other holder has closed its descriptor; only EINTR is retried.
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                log::nslog("sysext: cannot lock the extension record " + recordPath);
                fd_.reset();
                return;
            }
        }
    }
    bool held() const { return static_cast<bool>(fd_); }  // closing the descriptor releases the lock

private:
    posix::FileDescriptor fd_;
};

bool usable(const std::string& identifier) { return installation::isReverseDomainName(identifier); }

// A missing key reads as empty, so every comparison with "true" fails for it.
std::string text(const Values& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

}  // namespace

// The system root is taken from the installation settings once, at construction.
ExtensionRecord::ExtensionRecord() : systemRoot_(installation::settings().systemRoot) {}

ExtensionRecord::ExtensionRecord(std::string systemRoot) : systemRoot_(std::move(systemRoot)) {}

std::string ExtensionRecord::path() const {
    // Built with DomainFile, as read() and change() are, so that the lock sits beside the file
    // they load and write.
    return defaults::DomainFile(installation::underSystemRoot("/Library/Preferences", systemRoot_), kDomain).path();
}

std::string ExtensionRecord::installedBundlePath(const std::string& identifier) const {
    return installation::underSystemRoot("/Library/SystemExtensions/" + identifier + ".systemextension", systemRoot_);
}

std::string ExtensionRecord::logPath(const std::string& identifier) const {
    return installation::underSystemRoot("/var/log/system-extensions/" + identifier + ".log", systemRoot_);
}

namespace {

// A read goes on even when the lock is not held, and then gives the values as they are on disk.
Values read(const ExtensionRecord& record) {
    RecordLock lock(record.path());
    auto folder = std::filesystem::path(record.path()).parent_path().string();
    return defaults::DomainFile(folder, kDomain).load();
}

bool change(const ExtensionRecord& record, const std::function<void(Values&)>& edit) {
    RecordLock lock(record.path());
    // Without the lock nothing is written and false is returned, so a change is never made
    // unlocked.
    if (!lock.held()) return false;
    auto folder = std::filesystem::path(record.path()).parent_path().string();
    defaults::DomainFile file(folder, kDomain);
    Values values = file.load();
    edit(values);
    // Returns write's result, which is the result of approve and of each setter.
    return file.write(defaults::encodeValues(values));
}

}  // namespace

bool ExtensionRecord::isApproved(const std::string& identifier) const {
    // Only the exact text "true" counts as approval.
    return usable(identifier) && text(read(*this), identifier + ".approved") == "true";
}

bool ExtensionRecord::approve(const std::string& identifier) {
    if (!usable(identifier)) return false;
    return change(*this, [&](Values& v) { v[identifier + ".approved"] = "true"; });
}

namespace {

constexpr std::string_view kAwaiting = ".awaiting.";
// One list serves both the erase and the writes below, so the fields a request leaves behind are
// always the four it set.
constexpr const char* kAwaitingFields[] = {"pid", "executable", "extensionName", "applicationName"};

}  // namespace

bool ExtensionRecord::setAwaitingApproval(const std::string& identifier,
                                          const std::optional<PendingApproval>& pending) {
    if (!usable(identifier)) return false;
    const std::string prefix = identifier + std::string(kAwaiting);
    return change(*this, [&](Values& v) {
        // All four fields are erased first, so a new request never keeps a field of an earlier
        // one; for none this is the whole edit.
        for (const char* field : kAwaitingFields) v.erase(prefix + field);
        if (!pending) return;
        v[prefix + "pid"] = std::to_string(pending->pid);
        v[prefix + "executable"] = pending->executable;
        v[prefix + "extensionName"] = pending->extensionName;
        v[prefix + "applicationName"] = pending->applicationName;
    });
}

std::vector<PendingApproval> ExtensionRecord::awaitingApproval() const {
    const Values values = read(*this);
    std::vector<PendingApproval> out;
    const std::string pidKey = std::string(kAwaiting) + "pid";
    for (const auto& [key, value] : values) {
        // Only the pid key marks an entry: "com.example.x.awaiting.pid" gives the identifier
        // "com.example.x".
        if (!key.ends_with(pidKey)) continue;
        PendingApproval pending;
        pending.identifier = key.substr(0, key.size() - pidKey.size());
        // An approved identifier is skipped even while its awaiting fields remain, so approval
        // ends the wait at once.
        if (!usable(pending.identifier) || text(values, pending.identifier + ".approved") == "true") continue;
        const std::string prefix = pending.identifier + std::string(kAwaiting);
        // from_chars must use up the whole text: "12x" and "" are refused, as is a pid of 0 or
        // less.
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pending.pid);
        pending.executable = text(values, prefix + "executable");
        // runs compares the pid's current executable with the recorded one, so a pid reused by
        // another program drops the entry.
        if (error != std::errc() || end != value.data() + value.size() || pending.pid <= 0 ||
            !detail::runs(pending.pid, pending.executable))
            continue;
        pending.extensionName = text(values, prefix + "extensionName");
        pending.applicationName = text(values, prefix + "applicationName");
        out.push_back(std::move(pending));
    }
    return out;
}

bool ExtensionRecord::completesAfterRestart(const std::string& identifier) const {
    return usable(identifier) && text(read(*this), identifier + ".completesAfterRestart") == "true";
}

bool ExtensionRecord::setCompletesAfterRestart(const std::string& identifier, bool afterRestart) {
    if (!usable(identifier)) return false;
    return change(*this, [&](Values& v) {
        // Off erases the key rather than writing "false", so the file only keeps set flags.
        if (afterRestart)
            v[identifier + ".completesAfterRestart"] = "true";
        else
            v.erase(identifier + ".completesAfterRestart");
    });
}

std::optional<InstalledExtension> ExtensionRecord::installed(const std::string& identifier) const {
    if (!usable(identifier)) return std::nullopt;
    Values values = read(*this);
    const std::string prefix = identifier + ".installed.";
    // The bundle path's key alone decides whether an extension counts as installed.
    if (!values.contains(prefix + "bundlePath")) return std::nullopt;
    InstalledExtension out;
    out.bundlePath = text(values, prefix + "bundlePath");
    out.bundleVersion = text(values, prefix + "bundleVersion");
    out.bundleShortVersion = text(values, prefix + "bundleShortVersion");
    std::string pid = text(values, prefix + "pid");
    // The result is ignored: an absent or non-numeric pid leaves 0, and a leading number such as
    // "12x" is kept as 12.
    std::from_chars(pid.data(), pid.data() + pid.size(), out.pid);
    return out;
}

bool ExtensionRecord::setInstalled(const std::string& identifier, const std::optional<InstalledExtension>& extension) {
    if (!usable(identifier)) return false;
    const std::string prefix = identifier + ".installed.";
    return change(*this, [&](Values& v) {
        // All fields are erased first, so that none means uninstalled and a new entry keeps no
        // stale field.
        for (const char* field : {"bundlePath", "bundleVersion", "bundleShortVersion", "pid"}) v.erase(prefix + field);
        if (!extension) return;
        v[prefix + "bundlePath"] = extension->bundlePath;
        v[prefix + "bundleVersion"] = extension->bundleVersion;
        v[prefix + "bundleShortVersion"] = extension->bundleShortVersion;
        v[prefix + "pid"] = std::to_string(extension->pid);
    });
}

}  // namespace platform::sysext
