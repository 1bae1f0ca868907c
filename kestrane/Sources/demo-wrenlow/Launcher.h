// The launcher Wrenlow: its process-wide objects and its road from the prerequisite check through the
// activation, the filter configuration and the connection to the extension to the user interface
// application. Every step starts in the completion of the one before; the process ends with a status that
// tells how the road ended, or stays at a message window.
//
// Threading: start() and the prerequisite check run on the main thread before the run loop; activation
// results and clicks arrive on the main queue; configuration results on the filter manager's queue,
// connection results on the XPC connection's queues, the opening result on the workspace's queue. Windows
// are shown on the main queue only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrane/Sources/demo-wrenlow/LauncherButtons.h"
#include "kestrane/Sources/demo-wrenlow/LauncherError.h"
#include "kestrane/Sources/demo-wrenlow/SelvaneClientImpl.h"
#include "kestrane/Sources/selvane-manager/NetworkExtensionConfiguration.h"
#include "kestrane/Sources/selvane-manager/Selvane.h"
#include "kestrane/Sources/selvane-manager/SelvaneClient.h"
#include "platform/appkit/Application.h"

namespace demo_wrenlow {

class Launcher {
public:
    // The entry point: builds the objects, checks the prerequisites, runs the application's loop.
    [[noreturn]] static void start();

    using InstallCompletion = std::function<void(std::optional<LauncherError>)>;
    // Starts the activation and returns at once; the completion receives none once the connection to the
    // extension is up, the failing step's error otherwise. A connection that cannot be set up at all ends
    // the process instead.
    void installExtension(InstallCompletion completionHandler, std::function<void()> requireUserApprovalHandler);

private:
    Launcher();
    void installResult(const std::optional<LauncherError>& error);
    void approvalRequired();
    void applyConfiguration();
    void connect();

    platform::appkit::NSApplication& app;
    LauncherButtons buttons;
    std::string extensionIdentifier;
    std::unique_ptr<selvane_manager::Selvane> selvane;
    std::shared_ptr<selvane_manager::ActivationRequestDelegate> activationRequestDelegate;
    std::unique_ptr<selvane_manager::NetworkExtensionConfiguration> networkExtensionConfiguration;
    std::optional<std::string> machServiceName;
    const std::shared_ptr<SelvaneClientImpl> selvaneClientImpl = std::make_shared<SelvaneClientImpl>();
    std::shared_ptr<selvane_manager::SelvaneClient> selvaneClient;
    InstallCompletion installCompletion_;
};

}  // namespace demo_wrenlow
