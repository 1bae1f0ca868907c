/*
 * Implements the launcher's click targets and its button factory. Each target answers only the
 * "onClick" selector, which is the action that makeLauncherButton gives every button it makes.
 * LauncherButtons builds each target and then its button in the constructor's initialiser list, so
 * every button is given a target that already exists.
 */
#include "kestrane/Sources/demo-wrenlow/ButtonTargets.h"

#include "kestrane/Sources/demo-wrenlow/LauncherButtons.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Workspace.h"

namespace demo_wrenlow {

using platform::appkit::NSButton;

void OpenSecurityPreferencesButtonTarget::onClick() {
    // Builds the URL from the settings link constant and hands it to the shared workspace.
    platform::appkit::Workspace::shared().open(
        platform::appkit::URL::string(std::string(platform::appkit::kSecurityPrivacySettingsURL)));
}

bool OpenSecurityPreferencesButtonTarget::performAction(std::string_view selector) {
    // Any other selector is left unhandled and reported as false.
    if (selector != "onClick") return false;
    onClick();
    return true;
}

void ExitButtonTarget::onClick() { platform::appkit::NSApplication::exitProcess(0); }

bool ExitButtonTarget::performAction(std::string_view selector) {
    if (selector != "onClick") return false;
    // Nothing follows because onClick is declared noreturn: the process ends inside it.
    onClick();
}

std::shared_ptr<NSButton> makeLauncherButton(std::string title,
                                             const std::shared_ptr<platform::appkit::ActionTarget>& target) {
    auto button = NSButton::make(std::move(title), target, "onClick");
    // With Return as the key equivalent, the keyboard can press the button as well as a click.
    button->setKeyEquivalent("\r");
    return button;
}

// The uninstaller button starts with an empty title, while the other two have fixed titles.
LauncherButtons::LauncherButtons()
    : launchUninstallerButtonTarget(std::make_shared<LaunchUninstallerButtonTarget>()),
      // Titled with the entry's "ButtonText" before each showing.
      launchUninstallerButton(makeLauncherButton("", launchUninstallerButtonTarget)),
      openSecurityPreferencesButtonTarget(std::make_shared<OpenSecurityPreferencesButtonTarget>()),
      openSecurityPreferencesButton(makeLauncherButton("Open Security Preferences", openSecurityPreferencesButtonTarget)),
      exitButtonTarget(std::make_shared<ExitButtonTarget>()),
      exitButton(makeLauncherButton("Exit", exitButtonTarget)) {}

}  // namespace demo_wrenlow
