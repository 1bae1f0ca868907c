// sysext-approve: the system settings' approval of system extensions.
//   sysext-approve <identifier>  what the user's click does for an extension that waits for approval: records
//                                the approval in the installation's extension record (under VX_SYSTEM_ROOT);
//                                a request that waits for it then goes on. Status 0 once recorded, 1 otherwise.
//   sysext-approve --pending     where the settings show the requests that wait (the workspace opens it for
//                                the settings' Security & Privacy pane): a window with an approve button on a
//                                display, lines on the terminal otherwise (ApprovalWindow.h). Status 0.
#include <string>

#include "outside/tools/ApprovalWindow.h"
#include "platform/appkit/Application.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/sysext/ExtensionRecord.h"

int main(int argc, char** argv) {
    using platform::log::print;
    const std::string argument = argc == 2 ? argv[1] : "";
    if (argument == "--pending") {
        platform::appkit::NSApplication::terminateOnSignals();
        return outside::tools::showPendingApprovals(platform::sysext::ExtensionRecord());
    }
    // An option it does not know ("--help") is never taken for an identifier.
    if (argc != 2 || argument.starts_with("-")) {
        print("usage: sysext-approve <extension bundle identifier> | sysext-approve --pending");
        return 1;
    }
    if (!platform::installation::isReverseDomainName(argument)) {
        print("sysext-approve: \"" + argument + "\" is no bundle identifier");
        return 1;
    }
    platform::sysext::ExtensionRecord record;
    if (!record.approve(argument)) {
        print("sysext-approve: cannot record the approval in " + record.path());
        return 1;
    }
    print("Approved " + argument);
    return 0;
}
