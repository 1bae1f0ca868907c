// The launcher's prerequisite check: none of the uninstaller applications listed under "PMIWrenlow" >
// "Prerequisites" > "Uninstall" may be installed. For the first installed one it shows a message window
// whose button opens it; after a click it checks once a second until it is gone and then runs the whole
// check again. Everything here runs on the main thread: the check at start-up or from a timer tick, the
// clicks, the timer and the completion.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/ActionTarget.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Timer.h"
#include "platform/appkit/URL.h"
#include "platform/bundle/Bundle.h"

namespace demo_wrenlow {

struct LauncherButtons;

class LaunchUninstallerButtonTarget : public platform::appkit::ActionTarget,
                                      public std::enable_shared_from_this<LaunchUninstallerButtonTarget> {
public:
    std::optional<platform::appkit::URL> uninstallerApplicationUrl;
    std::optional<std::string> uninstallerApplicationBundleId;
    std::optional<std::string> name;
    std::optional<std::function<void()>> completionHandler;

    // Opens the uninstaller, then looks for it once a second until it is gone. A click while that goes on
    // opens it again but starts no second timer, so the check runs once when it is gone.
    void onClick();
    bool performAction(std::string_view selector) override;

private:
    void tick();
    std::shared_ptr<platform::appkit::NSTimer> timer_;
};

// Runs the check on the calling thread; on return it has called the completion or shown the uninstall
// window (the completion then runs later, from a new check that a tick starts).
void satisfyPrerequisites(platform::appkit::NSApplication& uiApp, std::function<void()> completionHandler,
                          LauncherButtons& buttons,
                          const platform::bundle::Bundle& bundle = platform::bundle::Bundle::main());

}  // namespace demo_wrenlow
