// Stands in for OSSystemExtensionManager and the system's side of extension requests. On Linux that side
// is ours and runs in the submitting process, with its state in files under the system root
// (ExtensionRecord.h) so that separate processes agree.
//
// An activation request for identifier X:
//   1. finds X's bundle at "Contents/Library/SystemExtensions/X.systemextension" in the application's
//      bundle, whose Info.plist must give X as CFBundleIdentifier and name an executable; else the request
//      fails (extension not found, code 4; validation failed, code 9);
//   2. when an extension X is installed already, asks the delegate the replacement question with both
//      extensions' properties; "cancel" fails the request (request canceled, code 11);
//   3. while the record lacks the user's approval of X (sysext-approve X gives it, and so does the approve
//      button of the approval window, sysext-approve --pending), records the request as waiting, so that
//      the window shows it, tells the delegate that the request needs the user's approval, logs what it
//      waits for and waits, without a time limit;
//   4. when the record says that X completes after a restart, finishes with that result, installing
//      nothing;
//   5. installs the bundle under the system root's "/Library/SystemExtensions/" and starts its executable
//      as a service, unless that very bundle is installed and its service runs; a failure here fails the
//      request (unknown, code 1);
//   6. when the bundle declares its mach service (NetworkExtension > NEMachServiceName, as a network
//      extension does), waits up to 10 s for it to listen, as launchd would hold a connection until the
//      service checks in, and finishes with "completed".
// A deactivation request stops the installed extension's service, removes its copy and finishes; one for
// an identifier that is not installed fails (code 4).
//
// Threading: submitRequest returns at once; requests are worked through one at a time on the manager's
// serial queue "OSSystemExtensionManager"; every delegate call runs on the request's queue.
// A macOS build maps this to OSSystemExtensionManager.sharedManager and submitRequest:.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/dispatch/SerialQueue.h"
#include "platform/sysext/OSSystemExtensionRequest.h"

namespace platform::sysext {

class OSSystemExtensionManager {
public:
    // The manager of the running application (its main bundle).
    static OSSystemExtensionManager& shared();

    // A manager that finds extensions inside the application bundle at this path.
    explicit OSSystemExtensionManager(std::string applicationBundlePath);

    void submitRequest(std::shared_ptr<OSSystemExtensionRequest> request);

    // How long step 6 waits for the mach service.
    static constexpr std::chrono::seconds kServiceWait{10};

private:
    void activate(OSSystemExtensionRequest& request);
    void deactivate(OSSystemExtensionRequest& request);

    const std::string applicationBundlePath_;
    const dispatch::SerialQueue queue_{"OSSystemExtensionManager"};
};

}  // namespace platform::sysext
