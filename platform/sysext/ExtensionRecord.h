// The system's record of its extensions, kept in one file for the whole machine so that separate processes
// (the application that activates, the approving user's tool, a test) agree: which identifiers the user
// has approved, which requests wait for that approval (so that the approval window can show them), which
// requests will complete only after a restart, and which extensions are installed, with their versions and
// the process that runs each. On macOS the system keeps this itself.
//
// The file is "/Library/Preferences/vx.systemextensions.json" under the system root, replaced atomically on
// each change (platform/defaults/DomainFile.h); every read-modify-write holds an advisory lock on
// "<file>.lock", so two processes changing it at once both keep their change. Calls are safe from any
// thread. Identifiers that are not reverse-domain names are never approved or installed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::sysext {

struct InstalledExtension {
    std::string bundlePath;
    std::string bundleVersion;
    std::string bundleShortVersion;
    // The process that runs it, 0 when none was started (or it will start after a restart).
    pid_t pid = 0;

    bool operator==(const InstalledExtension&) const = default;
};

// An activation request that waits for the user's approval, as the approval window shows it.
struct PendingApproval {
    std::string identifier;
    std::string extensionName;    // the extension bundle's CFBundleName, else its identifier
    std::string applicationName;  // the application that asks: its CFBundleName, else its folder's name
    // The process that waits, and the executable it runs: a request whose process has ended waits no more.
    pid_t pid = 0;
    std::string executable;

    bool operator==(const PendingApproval&) const = default;
};

class ExtensionRecord {
public:
    // The record of the process's installation (its system root).
    ExtensionRecord();
    // The record under another system root, for a test that looks at an installation of a child process.
    explicit ExtensionRecord(std::string systemRoot);

    const std::string& systemRoot() const { return systemRoot_; }
    std::string path() const;

    bool isApproved(const std::string& identifier) const;
    // The user's approval (what sysext-approve records); false when it could not be recorded.
    bool approve(const std::string& identifier);

    // A request waits for the approval of its identifier from now on (one at a time per identifier), or
    // (none) no longer does.
    bool setAwaitingApproval(const std::string& identifier, const std::optional<PendingApproval>& pending);
    // The requests that wait for approval, in identifier order: only those whose process still runs its
    // executable and whose identifier is not approved yet.
    std::vector<PendingApproval> awaitingApproval() const;

    // Requests for this identifier finish with "will complete after a restart" and install nothing.
    bool completesAfterRestart(const std::string& identifier) const;
    bool setCompletesAfterRestart(const std::string& identifier, bool afterRestart);

    std::optional<InstalledExtension> installed(const std::string& identifier) const;
    bool setInstalled(const std::string& identifier, const std::optional<InstalledExtension>& extension);

    // Where an extension of this identifier is installed, and where its service's output goes.
    std::string installedBundlePath(const std::string& identifier) const;
    std::string logPath(const std::string& identifier) const;

private:
    std::string systemRoot_;
};

}  // namespace platform::sysext
