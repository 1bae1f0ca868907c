// One shape for the errors that reach the launcher's install result handler (activation, configuration,
// the extension's side of the connection) and the user interface launch: the numeric code that the code-1
// rule looks at, the text form that log lines show and the description a person reads, as the platform's
// error objects give them.
#pragma once

#include <cstdint>
#include <string>

#include "kestrane/Sources/selvane-manager/SelvaneProtocols.h"
#include "kestrane/Sources/selvane-manager/UnexpectedSelvaneRequestResultError.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/NSError.h"

namespace demo_wrenlow {

struct LauncherError {
    std::int64_t code = 0;
    std::string text;
    std::string localizedDescription;
};

LauncherError launcherError(const selvane_manager::SelvaneRequestError& error);
// Configuration and user interface launch errors (NetworkExtension's and NSWorkspace's).
LauncherError launcherError(const platform::foundation::NSError& error);
LauncherError launcherError(const selvane_manager::SelvaneRemoteError& error);
// An error of the launcher's own (a setting it cannot do without).
LauncherError settingsError(const std::string& description);

}  // namespace demo_wrenlow
