// The launcher's last step: opens the user interface application that "PMIWrenlow" > "UIPath" names,
// relative to the launcher's own bundle (never to the working directory; an absolute path stands by
// itself), with a default open configuration.
//
// Threading: call from any queue; the completion runs once, later, on the workspace's queue.
#pragma once

#include <functional>
#include <optional>

#include "kestrane/Sources/demo-wrenlow/LauncherError.h"
#include "platform/appkit/RunningApplication.h"
#include "platform/bundle/Bundle.h"

namespace demo_wrenlow {

using UserInterfaceCompletion =
    std::function<void(std::optional<platform::appkit::RunningApplication>, std::optional<LauncherError>)>;

void launchUserInterface(UserInterfaceCompletion completionHandler,
                         const platform::bundle::Bundle& bundle = platform::bundle::Bundle::main());

}  // namespace demo_wrenlow
