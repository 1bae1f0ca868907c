// Stands in for NSWorkspace.shared.
//
// runningApplications() lists the processes that run from a bundle: a process whose executable
// (platform/process/Executable.h) lies at "X.app/Contents/MacOS/..." runs application X.app (the rule of
// platform/process/ExecutableBundle.h). Processes of other users are included where /proc lets this
// process see them. Every call reads /proc afresh, so the answer is never stale, and all calls are safe
// from any thread at once.
//
// urlForApplication() finds an application by its bundle identifier (CFBundleIdentifier of its
// Contents/Info.plist) in the system root's "/Applications" folder and the folders directly inside it, in
// name order, read afresh on every call. openApplication() starts the bundle's executable
// (Contents/MacOS/<CFBundleExecutable>) detached, with no arguments, its standard streams on /dev/null and
// only what a desktop login gives every program as its environment, with the installation's settings
// (installation::Settings::desktopEnvironment and ::environment), and reports on the workspace's queue
// "NSWorkspace.open", never inside the call. open() starts a file URL's application in the same way; it
// hands a URL of the system settings' scheme to the platform's place for what the system asks there, the
// approval of system extensions: the program table's "/usr/bin/sysext-approve --pending" (a window that
// shows the pending requests with their approve buttons, or lines on the terminal without a display, its
// output where the caller's goes); and a URL of any other scheme to the desktop through "/usr/bin/xdg-open"
// (platform/task/ProgramTable.h). Every program it starts gets that same environment.
//
// A macOS build maps Workspace::shared() to NSWorkspace.sharedWorkspace and each member to its namesake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit/RunningApplication.h"
#include "platform/appkit/URL.h"
#include "platform/foundation/NSError.h"

namespace platform::appkit {

// The Security & Privacy pane of the system settings, in the settings application's own URL scheme.
inline constexpr std::string_view kSecurityPrivacySettingsURL = "x-apple.systempreferences:com.apple.preference.security";
inline constexpr std::string_view kSystemSettingsScheme = "x-apple.systempreferences";
// What stands in for the system settings here (see open()), by its program-table path.
inline constexpr std::string_view kSystemSettingsProgram = "/usr/bin/sysext-approve";

// NSWorkspace.OpenConfiguration as made without changes: no arguments, no environment of the caller's own.
struct OpenConfiguration {};

class Workspace {
public:
    // Runs on the queue "NSWorkspace.open": the running application, or the error (NSCocoaErrorDomain).
    using OpenCompletion =
        std::function<void(std::optional<RunningApplication>, std::optional<foundation::NSError>)>;

    static Workspace& shared();

    // The running applications: only processes that run from a bundle, so each has a bundle URL.
    std::vector<RunningApplication> runningApplications() const;

    // Where the application with this bundle identifier lies; none when no application has it.
    std::optional<URL> urlForApplication(std::string_view bundleIdentifier) const;
    void openApplication(const URL& applicationURL, const OpenConfiguration& configuration,
                         OpenCompletion completion) const;
    // Whether the URL was handed on (its outcome is not known).
    bool open(const URL& url) const;

private:
    Workspace() = default;
};

}  // namespace platform::appkit
