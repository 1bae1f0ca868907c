/*
 * Reads UIPath from the bundle's PMIWrenlow settings, resolves it against the bundle's own path
 * and asks the workspace to open that application, turning a platform error into a LauncherError.
 * Both a missing setting and the workspace's answer reach the completion asynchronously, which
 * hands on the running application and the error, if any.
 */
#include "kestrane/Sources/demo-wrenlow/UserInterfaceLaunch.h"

#include "platform/appkit/Workspace.h"
#include "platform/dispatch/GlobalQueue.h"
#include "platform/log/Log.h"

namespace demo_wrenlow {

using namespace platform::appkit;
using platform::log::nslog;

void launchUserInterface(UserInterfaceCompletion completionHandler, const platform::bundle::Bundle& bundle) {
    const platform::bundle::PropertyList* settings = bundle.objectForInfoDictionaryKey("PMIWrenlow");
    nslog("PMIWrenlowSettings: " + (settings ? settings->description() : std::string("(null)")));
    const platform::bundle::PropertyList* uiPath = settings ? (*settings)["UIPath"] : nullptr;
    if (!uiPath || !uiPath->text()) {
        // Reported later, as the workspace would, so that the caller sees one way of finishing.
        platform::dispatch::globalQueue(platform::dispatch::QualityOfService::standard).async([completionHandler] {
            completionHandler(std::nullopt,
                              settingsError("The launcher's Info.plist has no text under PMIWrenlow > UIPath"));
        });
        return;
    }
    // A relative path such as "../UI.app" is taken from the bundle's folder, not from the working
    // directory.
    const URL url = URL::fileURL(*uiPath->text(), URL::fileURL(bundle.bundlePath()));
    nslog("UIPath is " + url.description());
    Workspace::shared().openApplication(
        url, OpenConfiguration{},
        [url, completionHandler](std::optional<RunningApplication> running, std::optional<platform::foundation::NSError> error) {
            std::optional<LauncherError> failure;
            if (error) {
                failure = launcherError(*error);
                nslog("Unexpected Error opening " + url.description() + ": " + failure->text);
            } else {
                nslog("Launched UI");
            }
            // Called once per open, with whatever running application the workspace gave, whether
            // or not there was an error.
            completionHandler(std::move(running), std::move(failure));
        });
}

}  // namespace demo_wrenlow
