/*
 * Runs the uninstall prerequisite check from the bundle's PMIWrenlow settings and drives the
 * uninstaller button. satisfyPrerequisites walks the Uninstall entries in iteration order and
 * stops at the first whose uninstaller application the workspace finds. It fills the shared
 * launchUninstallerButtonTarget and then shows the window. A click opens the uninstaller and
 * starts a repeating one-second timer. The tick that no longer finds the application stops the
 * timer and runs the stored completion, which is a fresh call of satisfyPrerequisites, so the next
 * installed uninstaller or the original completion follows.
 */
#include "kestrane/Sources/demo-wrenlow/PrerequisiteCheck.h"

#include "kestrane/Sources/demo-wrenlow/LauncherButtons.h"
#include "kestrane/Sources/demo-wrenlow/MessageWindow.h"
#include "platform/appkit/Workspace.h"
#include "platform/log/Log.h"

namespace demo_wrenlow {

using platform::appkit::Workspace;
using platform::bundle::PropertyList;
using platform::log::nslog;

namespace {

// Returns the text under the key, or the fallback where the key is absent or holds no text.
std::string textOr(const PropertyList& entry, std::string_view key, std::string fallback) {
    const PropertyList* value = entry[key];
    return value && value->text() ? *value->text() : std::move(fallback);
}

// The settings' text form for "%@": Foundation's description of the dictionary, "(null)" when missing.
std::string settingsText(const PropertyList* settings) { return settings ? settings->description() : "(null)"; }

}  // namespace

void satisfyPrerequisites(platform::appkit::NSApplication& uiApp, std::function<void()> completionHandler,
                          LauncherButtons& buttons, const platform::bundle::Bundle& bundle) {
    nslog("Establishing prerequisites");
    const PropertyList* settings = bundle.objectForInfoDictionaryKey("PMIWrenlow");
    nslog("PMIWrenlowSettings: " + settingsText(settings));
    // Missing settings, or settings that are no dictionary, hold no prerequisite either.
    const PropertyList::Dictionary* dictionary = settings ? settings->dictionary() : nullptr;
    const PropertyList* prerequisites = settings ? (*settings)["Prerequisites"] : nullptr;
    // An empty dictionary, or one without Prerequisites, means there is nothing to check, and the
    // completion runs at once on this thread.
    if (!dictionary || dictionary->empty() || !prerequisites) {
        nslog("No Prerequisites!");
        completionHandler();
        return;
    }
    nslog("Prerequisites: " + prerequisites->description());

    const PropertyList* uninstall = (*prerequisites)["Uninstall"];
    bool usable = uninstall && uninstall->dictionary();
    // Every entry must itself be a dictionary. A single entry of another kind makes the whole
    // Uninstall list count as absent, rather than skipping only that entry.
    if (usable)
        for (const auto& [prerequisite, entry] : *uninstall->dictionary()) usable = usable && entry.dictionary();
    if (!usable) {
        nslog("No uninstall prerequisites");
        completionHandler();
        return;
    }

    for (const auto& [prerequisite, entry] : *uninstall->dictionary()) {
        nslog("Checking Uninstall Prerequisite: " + prerequisite);
        const PropertyList* identifierValue = entry["UninstallerApplicationID"];
        if (!identifierValue || !identifierValue->text()) {
            nslog("Uninstall prerequisite " + prerequisite +
                  " has no text under UninstallerApplicationID and cannot be checked: skipped");
            continue;
        }
        const std::string& identifier = *identifierValue->text();
        nslog("Checking if uninstall application exists: " + identifier);
        std::optional<platform::appkit::URL> location = Workspace::shared().urlForApplication(identifier);
        if (!location) {
            nslog("Uninstall application " + identifier + " does not exist, prerequisite " + prerequisite + " met!");
            continue;
        }
        nslog("Uninstall application " + identifier + " exists, prerequisite " + prerequisite + " NOT met!");
        // One target and one button serve all checks, so each new window overwrites the previous
        // entry's URL, name and identifier.
        LaunchUninstallerButtonTarget& target = *buttons.launchUninstallerButtonTarget;
        target.uninstallerApplicationUrl = location;
        buttons.launchUninstallerButton->setTitle(textOr(entry, "ButtonText", "Uninstall " + prerequisite));
        target.name = prerequisite;
        target.uninstallerApplicationBundleId = identifier;
        // uiApp, buttons and bundle are captured by reference, so they must outlive the polling.
        // The completion is copied and handed down unchanged to the next check.
        target.completionHandler = [&uiApp, completionHandler, &buttons, &bundle] {
            satisfyPrerequisites(uiApp, completionHandler, buttons, bundle);
        };
        showMessageWindow(textOr(entry, "LabelText", prerequisite + " must be uninstalled before going on."),
                          buttons.launchUninstallerButton, uiApp, bundle);
        return;
    }
    // Reached only when every entry was skipped or its uninstaller is absent.
    completionHandler();
}

void LaunchUninstallerButtonTarget::onClick() {
    if (uninstallerApplicationUrl) Workspace::shared().open(*uninstallerApplicationUrl);
    if (timer_ && timer_->isValid()) return;
    // The timer's block holds this target, so it lives as long as the polling.
    timer_ = platform::appkit::NSTimer::scheduledTimer(
        std::chrono::duration<double>(1.0), true,
        [self = shared_from_this()](platform::appkit::NSTimer&) { self->tick(); });
}

void LaunchUninstallerButtonTarget::tick() {
    // Missing values become empty texts for the lookup and the log lines.
    const std::string identifier = uninstallerApplicationBundleId.value_or("");
    const std::string prerequisite = name.value_or("");
    if (Workspace::shared().urlForApplication(identifier)) {
        nslog("Uninstall application " + identifier + " still exists, prerequisite " + prerequisite + " NOT met!");
        return;
    }
    nslog("Uninstall application " + identifier + " does not exist, prerequisite " + prerequisite + " met!");
    // Stopped and dropped before the handler runs, so that a later click on a window the new check
    // shows can start its own timer.
    if (timer_) timer_->invalidate();
    timer_.reset();
    // A copy: the check it runs may set the next one in its place.
    if (completionHandler) {
        std::function<void()> handler = *completionHandler;
        handler();
    }
}

bool LaunchUninstallerButtonTarget::performAction(std::string_view selector) {
    // Only "onClick" is handled; false tells the caller that the selector is not this target's.
    if (selector != "onClick") return false;
    onClick();
    return true;
}

}  // namespace demo_wrenlow
