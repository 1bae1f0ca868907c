// The click targets of two of the launcher's buttons: opening the system settings at the Security &
// Privacy pane, and ending the process. Clicks arrive on the main thread.
#pragma once

#include <memory>
#include <string>

#include "platform/appkit/ActionTarget.h"
#include "platform/appkit/View.h"

namespace demo_wrenlow {

class OpenSecurityPreferencesButtonTarget : public platform::appkit::ActionTarget {
public:
    // Opens the settings; the outcome is not looked at, the launcher goes on waiting for the activation.
    void onClick();
    bool performAction(std::string_view selector) override;
};

class ExitButtonTarget : public platform::appkit::ActionTarget {
public:
    // Ends the process at once with status 0.
    [[noreturn]] void onClick();
    bool performAction(std::string_view selector) override;
};

// A push button of the launcher: that title and target, the action "onClick", Return as key equivalent.
std::shared_ptr<platform::appkit::NSButton> makeLauncherButton(std::string title,
                                                                const std::shared_ptr<platform::appkit::ActionTarget>& target);

}  // namespace demo_wrenlow
