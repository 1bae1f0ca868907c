/*
 * Runs the launcher from start to exit: it reads the extension identifier, meets the
 * prerequisites, activates the extension, applies the network extension configuration, connects to
 * the extension's service, and finally launches the user interface. Each step starts the next one
 * from its own completion. Every failure goes to the single installCompletion_ handler, and
 * installResult turns it into an exit, a message window or, for code 1, nothing. One Launcher
 * lives for the whole process, so the completions may keep this.
 */
#include "kestrane/Sources/demo-wrenlow/Launcher.h"

#include "kestrane/Sources/demo-wrenlow/MessageWindow.h"
#include "kestrane/Sources/demo-wrenlow/PrerequisiteCheck.h"
#include "kestrane/Sources/demo-wrenlow/UserInterfaceLaunch.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"

namespace demo_wrenlow {

using platform::appkit::NSApplication;
using platform::bundle::Bundle;
using platform::log::nslog;

Launcher::Launcher() : app(NSApplication::shared()) {}

void Launcher::start() {
    // Kept for the life of the process: completions of every step refer to it.
    static Launcher* launcher = new Launcher;
    Launcher& self = *launcher;
    nslog("Start Launcher");

    std::optional<std::string> identifier = Bundle::main().textForInfoDictionaryKey("PMIExtensionAppId");
    // A missing or empty identifier ends the process with status 1 before any step starts.
    if (!identifier || identifier->empty()) {
        nslog("Cannot activate the extension: the launcher's Info.plist has no text under PMIExtensionAppId");
        NSApplication::exitProcess(1);
    }
    self.extensionIdentifier = *identifier;
    self.selvane = std::make_unique<selvane_manager::Selvane>(self.extensionIdentifier);

    // The install chain starts only from the prerequisite check's continuation. Capturing self by
    // reference stays valid because it names the static launcher.
    satisfyPrerequisites(
        self.app,
        [&self] {
            self.installExtension([&self](std::optional<LauncherError> error) { self.installResult(error); },
                                  [&self] { self.approvalRequired(); });
        },
        self.buttons);
    // A regular activation policy makes the launcher an ordinary application, so its windows can
    // be shown.
    self.app.setActivationPolicy(platform::appkit::NSApplicationActivationPolicy::regular);
    self.app.run();
}

void Launcher::installExtension(InstallCompletion completionHandler, std::function<void()> requireUserApprovalHandler) {
    // This is stored before activation begins, because every later step reports through it,
    // including both of connect's callbacks.
    installCompletion_ = std::move(completionHandler);
    activationRequestDelegate = std::make_shared<selvane_manager::ActivationRequestDelegate>(
        std::move(requireUserApprovalHandler), [this](std::optional<selvane_manager::SelvaneRequestError> error) {
            if (error) {
                LauncherError failure = launcherError(*error);
                nslog("Selvane Activation Error: " + failure.text);
                installCompletion_(failure);
                return;
            }
            nslog("Selvane Activated!");
            // The configuration is applied only after activation has succeeded.
            applyConfiguration();
        });
    selvane->activate(activationRequestDelegate);
}

void Launcher::applyConfiguration() {
    // Created on first use and reused if the chain runs again.
    if (!networkExtensionConfiguration)
        networkExtensionConfiguration = std::make_unique<selvane_manager::NetworkExtensionConfiguration>();
    networkExtensionConfiguration->apply([this](std::optional<platform::foundation::NSError> error) {
        if (error) {
            LauncherError failure = launcherError(*error);
            nslog("Network Extension Configuration Error: " + failure.text);
            installCompletion_(failure);
            return;
        }
        nslog("Network Extension Configuration Applied!");
        connect();
    });
}

void Launcher::connect() {
    // The service name is read once and cached, and the client is made only once; later calls
    // reuse both.
    if (!machServiceName) {
        machServiceName = Bundle::main().textForInfoDictionaryKey("PMIExtensionMachServiceName");
        if (!machServiceName || machServiceName->empty()) {
            nslog("Xpc initialization error: the launcher's Info.plist has no text under PMIExtensionMachServiceName");
            NSApplication::exitProcess(1);
        }
    }
    if (!selvaneClient) selvaneClient = selvane_manager::SelvaneClient::make(selvaneClientImpl, *machServiceName);
    selvaneClient->connect(
        [this](const selvane_manager::SelvaneRemoteError& error) {
            LauncherError failure = launcherError(error);
            nslog("Error on the extension side: " + failure.text);
            installCompletion_(failure);
        },
        [this](const selvane_manager::SelvaneStartedConnectionInfo& info) {
            // A started connection carries either the service, which completes the install without
            // error, or an error text. An error text ends the process with status 1 directly and
            // does not pass through installResult.
            if (auto* service = info.service()) {
                selvaneClientImpl->setExtensionServiceImpl(*service);
                installCompletion_(std::nullopt);
                return;
            }
            nslog("Xpc initialization error: " + *info.error());
            NSApplication::exitProcess(1);
        });
}

void Launcher::approvalRequired() {
    nslog("Extension requires user approval!");
    // Shows the button that opens the Security & Privacy settings while the launcher keeps waiting
    // for activation.
    showMessageWindow("Permissions are required!", buttons.openSecurityPreferencesButton, app);
}

void Launcher::installResult(const std::optional<LauncherError>& error) {
    if (!error) {
        // On success the UI is launched and the launcher ends: status 0 if the launch worked, 1 if
        // it failed.
        launchUserInterface([](std::optional<platform::appkit::RunningApplication>, std::optional<LauncherError> failure) {
            if (!failure) {
                nslog("Terminating: Launched UI!");
                NSApplication::exitProcess(0);
            }
            nslog("Terminating: Failed to launch user interface: " + failure->text);
            NSApplication::exitProcess(1);
        });
        return;
    }
    // Code 1 is only logged: no window is shown and the process keeps running.
    if (error->code == 1) {
        nslog("Not Terminating: Failed to install extension: " + error->text);
        nslog("Not Terminating: Localized description: " + error->localizedDescription);
        return;
    }
    nslog("Terminating: Failed to install extension: " + error->text);
    nslog("Terminating: Localized description: " + error->localizedDescription);
    // Windows belong to the main thread; a remote error arrives on a connection's queue.
    platform::dispatch::mainQueue().async([this, message = error->localizedDescription] {
        showMessageWindow(message, buttons.exitButton, app);
    });
}

}  // namespace demo_wrenlow
