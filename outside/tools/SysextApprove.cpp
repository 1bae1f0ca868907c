// sysext-approve <identifier>: what the user's click in the system settings does for a system extension
// that waits for approval. It records the approval in the installation's extension record (under
// VX_SYSTEM_ROOT); a request that waits for it then goes on. Status 0 once recorded, 1 otherwise.
#include <string>

#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/sysext/ExtensionRecord.h"

int main(int argc, char** argv) {
    using platform::log::print;
    if (argc != 2) {
        print("usage: sysext-approve <extension bundle identifier>");
        return 1;
    }
    const std::string identifier = argv[1];
    if (!platform::installation::isReverseDomainName(identifier)) {
        print("sysext-approve: \"" + identifier + "\" is no bundle identifier");
        return 1;
    }
    platform::sysext::ExtensionRecord record;
    if (!record.approve(identifier)) {
        print("sysext-approve: cannot record the approval in " + record.path());
        return 1;
    }
    print("Approved " + identifier);
    return 0;
}
