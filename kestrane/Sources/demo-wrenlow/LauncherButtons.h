// The three buttons of the launcher's message windows, one of each for the whole process, with their
// targets. Each is a push button with the action "onClick" and Return as its key equivalent. Made and used
// on the main thread only.
#pragma once

#include <memory>

#include "kestrane/Sources/demo-wrenlow/ButtonTargets.h"
#include "kestrane/Sources/demo-wrenlow/PrerequisiteCheck.h"
#include "platform/appkit/View.h"

namespace demo_wrenlow {

struct LauncherButtons {
    LauncherButtons();

    std::shared_ptr<LaunchUninstallerButtonTarget> launchUninstallerButtonTarget;
    std::shared_ptr<platform::appkit::NSButton> launchUninstallerButton;
    std::shared_ptr<OpenSecurityPreferencesButtonTarget> openSecurityPreferencesButtonTarget;
    std::shared_ptr<platform::appkit::NSButton> openSecurityPreferencesButton;
    std::shared_ptr<ExitButtonTarget> exitButtonTarget;
    std::shared_ptr<platform::appkit::NSButton> exitButton;
};

}  // namespace demo_wrenlow
